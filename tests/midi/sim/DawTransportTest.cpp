// The simulator's transport on a virtual sample clock: what it sends for
// each command, the quarter-frame pacing and direction, midnight, and a
// change of frame rate.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "midi/codec/MIDIByteStreamParser.h"
#include "midi/sim/DawTransport.h"

namespace cuewright::dawsim {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::uint64_t kRate = 48000;

// Records what the transport writes; refuses once `room` runs out.
class RecordingSink final : public MidiSink {
 public:
  struct Message {
    std::uint32_t offset;
    std::vector<std::uint8_t> bytes;
  };
  bool write(std::uint32_t offset, std::span<const std::uint8_t> message) override {
    if (room == 0) return false;
    --room;
    messages.push_back({offset, {message.begin(), message.end()}});
    return true;
  }
  // The positions a receiver decodes from everything written so far.
  std::vector<std::string> decoded(const CWTimebase& rate) const {
    MIDIByteStreamParser parser;
    std::vector<std::string> out;
    for (const auto& m : messages) {
      for (const auto& p : parser.feed(m.bytes, rate)) {
        out.push_back(p.timecode.string(rate.dropFrame) + " " + p.source);
      }
    }
    return out;
  }
  std::size_t quarterFrames() const {
    return std::count_if(messages.begin(), messages.end(),
                         [](const Message& m) { return m.bytes.size() == 2; });
  }

  std::vector<Message> messages;
  std::size_t room = SIZE_MAX;
};

DawTransport transportAt(const CWTimebase& rate, CWTimecode start, bool reverse = false) {
  DawTransport transport(rate, start, reverse);
  transport.setSampleRate(kRate);
  return transport;
}

MMCDecodedCommand mmc(MMCAction action, std::optional<CWTimecode> timecode = std::nullopt) {
  MMCDecodedCommand command;
  command.deviceID = 0x7F;
  command.action = action;
  command.timecode = timecode;
  return command;
}

TEST(DawTransport, RollsFourQuarterFramesAFrameAtEachSampleOffset) {
  auto transport = transportAt(CWTimebase::fps25, {1, 0, 0, 0});
  RecordingSink sink;
  transport.startRolling();
  // One second in cycles of 64 samples: 100 quarter frames, 10 ms apart.
  for (int i = 0; i < 750; ++i) transport.render(64, sink);
  EXPECT_EQ(sink.messages.size(), 100u);
  EXPECT_EQ(sink.messages[0].bytes, (std::vector<std::uint8_t>{0xF1, 0x00}));
  EXPECT_EQ(sink.messages[1].offset, 480u % 64u);
  EXPECT_EQ(transport.currentTimecode(), (CWTimecode{1, 0, 1, 0}));
  const auto positions = sink.decoded(CWTimebase::fps25);
  ASSERT_FALSE(positions.empty());
  // The receiver's last complete set: 01:00:00:22, read two frames ahead.
  EXPECT_EQ(positions.back(), "01:00:00:24 quarter-frame");
}

TEST(DawTransport, RollsBackwardsInReverse) {
  auto transport = transportAt(CWTimebase::fps25, {1, 0, 0, 0}, /*reverse=*/true);
  RecordingSink sink;
  transport.startRolling();
  transport.render(kRate, sink);
  EXPECT_EQ(sink.messages[0].bytes[1] >> 4, 7);  // piece 7 first
  EXPECT_EQ(transport.currentTimecode(), (CWTimecode{0, 59, 59, 0}));
}

TEST(DawTransport, PassesMidnightBothWays) {
  auto forward = transportAt(CWTimebase::fps24, {23, 59, 59, 23});
  RecordingSink sink;
  forward.startRolling();
  forward.render(kRate / 2, sink);
  EXPECT_EQ(forward.currentTimecode(), (CWTimecode{0, 0, 0, 11}));

  auto backward = transportAt(CWTimebase::fps24, {0, 0, 0, 0}, true);
  backward.startRolling();
  backward.render(kRate / 2, sink);
  EXPECT_EQ(backward.currentTimecode(), (CWTimecode{23, 59, 59, 12}));
}

TEST(DawTransport, LocateStopAndPause) {
  auto transport = transportAt(CWTimebase::fps25, {1, 0, 0, 0});
  RecordingSink sink;
  const auto locate = transport.decide(mmc(MMCAction::locate, CWTimecode{0, 59, 58, 10}));
  ASSERT_TRUE(locate.command);
  EXPECT_EQ(locate.report, "locate 00:59:58:10");

  // Stopped: a full frame at the target, no roll.
  transport.apply(*locate.command, sink);
  transport.render(kRate, sink);
  EXPECT_THAT(sink.decoded(CWTimebase::fps25), ElementsAre("00:59:58:10 full-frame"));
  EXPECT_FALSE(transport.rolling());

  // Playing from there, then locating again: the roll starts over there.
  sink.messages.clear();
  transport.apply(*transport.decide(mmc(MMCAction::play)).command, sink);
  transport.render(kRate, sink);
  EXPECT_EQ(transport.currentTimecode(), (CWTimecode{0, 59, 59, 10}));
  transport.apply(*locate.command, sink);
  EXPECT_TRUE(transport.rolling());
  EXPECT_EQ(transport.currentTimecode(), (CWTimecode{0, 59, 58, 10}));

  // Pause keeps the position and sends nothing; stop sends where it stopped.
  transport.render(kRate / 5, sink);
  sink.messages.clear();
  transport.apply(*transport.decide(mmc(MMCAction::pause)).command, sink);
  EXPECT_THAT(sink.messages, IsEmpty());
  EXPECT_EQ(transport.currentTimecode(), (CWTimecode{0, 59, 58, 15}));
  transport.render(kRate, sink);
  EXPECT_THAT(sink.messages, IsEmpty());
  transport.apply(*transport.decide(mmc(MMCAction::stop)).command, sink);
  EXPECT_THAT(sink.decoded(CWTimebase::fps25), ElementsAre("00:59:58:15 full-frame"));
}

TEST(DawTransport, IgnoresWhatItCannotDo) {
  const auto transport = transportAt(CWTimebase::fps2997DF, {1, 0, 0, 0});
  // 00:01:00;00 is a label drop-frame skips.
  const auto dropped = transport.decide(mmc(MMCAction::locate, CWTimecode{0, 1, 0, 0}));
  EXPECT_FALSE(dropped.command);
  EXPECT_EQ(dropped.report, "locate 00:01:00;00 ignored: not a position at this frame rate");
  EXPECT_FALSE(transport.decide(mmc(MMCAction::locate)).command);
  const auto record = transport.decide(mmc(MMCAction::recordStrobe));
  EXPECT_FALSE(record.command);
  EXPECT_THAT(record.report, ::testing::HasSubstr("record is not simulated"));
}

TEST(DawTransport, AFullOutputIsCaughtUpNextCycle) {
  auto transport = transportAt(CWTimebase::fps25, {1, 0, 0, 0});
  transport.startRolling();
  RecordingSink sink;
  sink.room = 1;
  transport.render(kRate / 10, sink);  // 10 quarter frames due, room for one
  EXPECT_EQ(sink.messages.size(), 1u);
  sink.room = SIZE_MAX;
  transport.render(64, sink);  // the nine held back and the one due now
  EXPECT_EQ(sink.messages.size(), 11u);
  EXPECT_EQ(sink.messages[1].offset, 0u);  // late ones go at the cycle's start
}

TEST(DawTransport, SkipMovesOnWithoutABurst) {
  auto transport = transportAt(CWTimebase::fps25, {1, 0, 0, 0});
  transport.startRolling();
  RecordingSink sink;
  transport.skip(10 * kRate);
  transport.render(64, sink);
  EXPECT_LE(sink.messages.size(), 1u);
  EXPECT_EQ(transport.currentTimecode(), (CWTimecode{1, 0, 10, 0}));
}

struct RateChange {
  CWTimebase from;
  CWTimecode at;
  CWTimebase to;
  CWTimecode expected;
};

class SetRate : public ::testing::TestWithParam<RateChange> {};

TEST_P(SetRate, KeepsTheTimeOfDay) {
  const auto& c = GetParam();
  auto transport = transportAt(c.from, c.at);
  transport.setRate(c.to);
  EXPECT_EQ(transport.currentTimecode(), c.expected);
  EXPECT_EQ(transport.rate(), c.to);
}

// A configure and a locate arrive together: the locate is decided at the old
// rate and carried out at the new one, and it lands where it was asked to.
TEST(DawTransport, ALocateDecidedBeforeARateChangeLandsOnItsTimecode) {
  auto transport = transportAt(CWTimebase::fps24, {1, 0, 0, 0});
  const auto locate = transport.decide(mmc(MMCAction::locate, CWTimecode{1, 0, 0, 0}));
  ASSERT_TRUE(locate.command);
  transport.setRate(CWTimebase::fps25);
  RecordingSink sink;
  transport.apply(*locate.command, sink);
  EXPECT_EQ(transport.currentTimecode(), (CWTimecode{1, 0, 0, 0}));
  EXPECT_THAT(sink.decoded(CWTimebase::fps25), ElementsAre("01:00:00:00 full-frame"));

  // Frame 29 exists at 30 fps but not at 25: that locate is dropped.
  auto at30 = transportAt(CWTimebase::fps30, {1, 0, 0, 0});
  const auto late = at30.decide(mmc(MMCAction::locate, CWTimecode{1, 0, 0, 29}));
  ASSERT_TRUE(late.command);
  at30.setRate(CWTimebase::fps25);
  sink.messages.clear();
  at30.apply(*late.command, sink);
  EXPECT_THAT(sink.messages, IsEmpty());
  EXPECT_EQ(at30.currentTimecode(), (CWTimecode{1, 0, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(
    Rates, SetRate,
    ::testing::Values(
        RateChange{CWTimebase::fps25, {1, 0, 0, 12}, CWTimebase::fps24, {1, 0, 0, 12}},
        RateChange{CWTimebase::fps30, {1, 0, 0, 29}, CWTimebase::fps25, {1, 0, 0, 24}},
        // A label drop-frame skips becomes the frame before it.
        RateChange{CWTimebase::fps30, {0, 1, 0, 1}, CWTimebase::fps2997DF, {0, 0, 59, 29}}));

}  // namespace
}  // namespace cuewright::dawsim
