// The in-process workstation on the loopback MIDI system, with a peer in
// the bridge's place: real time and a real thread, waits on conditions.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "WaitUntil.h"
#include "midi/codec/MIDIByteStreamParser.h"
#include "midi/codec/MMCCodec.h"
#include "midi/ports/MidiPortNames.h"
#include "midi/sim/LoopbackWorkstation.h"
#include "timecode/CWTimecodeMath.h"

namespace cuewright::dawsim {
namespace {

using testing::waitUntil;

// Turns a position into a count of frames at 24 fps so that two can be compared as integers; a
// timecode without a frame number gives -1.
std::int64_t frameOf(const CWTimecode& timecode) {
  const auto frame = CWTimecodeMath::tcToFrameNumber(timecode, CWTimebase::fps24);
  return frame ? *frame : -1;
}

// The bridge's two endpoints, with what arrives decoded.
class BridgeSide {
 public:
  // The destination's callback keeps `this`, so the object has to stay in place until its
  // destructor disposes of the client. The back end is held by reference and must outlive it.
  explicit BridgeSide(LoopbackMidiBackend& midi) : midi_(midi) {
    midi.createClient(kMidiClientName, client_);
    midi.createDestination(
        client_, kMidiDestinationName,
        [this](const MidiPacketList& packets) {
          packets.forEach([&](const MidiPacket& packet) {
            // Guards the parser as well as the list: a quarter frame carries one piece of a
            // timecode, so the parser keeps state from one packet to the next.
            std::lock_guard lock(mutex_);
            for (auto& p : parser_.feed(packet.data, CWTimebase::fps24)) positions_.push_back(p);
          });
        },
        destination_);
    midi.createSource(client_, kMidiSourceName, source_);
  }
  ~BridgeSide() { midi_.disposeClient(client_); }

  void send(const std::vector<std::uint8_t>& message) {
    midi_.emit(source_, MidiPacketList::of({message}));
  }
  // Returns a copy, so callers can walk it while more packets arrive.
  std::vector<MTCDecodedPosition> positions() {
    std::lock_guard lock(mutex_);
    return positions_;
  }
  // Takes no lock itself, because positions() does and std::mutex must not be locked twice by one
  // thread.
  bool saw(const std::string& source, const CWTimecode& timecode) {
    for (const auto& p : positions()) {
      if (p.source == source && p.timecode == timecode) return true;
    }
    return false;
  }

 private:
  LoopbackMidiBackend& midi_;
  MidiHandle client_ = 0, destination_ = 0, source_ = 0;
  std::mutex mutex_;
  MIDIByteStreamParser parser_;
  std::vector<MTCDecodedPosition> positions_;
};

TEST(LoopbackWorkstation, RollsAtStartAndObeysTheBridgesMMC) {
  auto midi = std::make_shared<LoopbackMidiBackend>();
  BridgeSide bridge(*midi);
  // Declared before the workstation, so the lock and the list are still there for any line it
  // reports until it is destroyed.
  std::mutex linesMutex;
  std::vector<std::string> lines;
  LoopbackWorkstation workstation(midi, SystemClock::instance(), {}, [&](const std::string& line) {
    std::lock_guard lock(linesMutex);
    lines.push_back(line);
  });

  // Quarter frames advance from 01:00:00:00 at 24 fps.
  ASSERT_TRUE(waitUntil([&] { return bridge.positions().size() >= 3; }));
  EXPECT_EQ(bridge.positions().front().source, kMTCSourceQuarterFrame);
  EXPECT_LT(frameOf(bridge.positions().front().timecode),
            frameOf(bridge.positions().back().timecode));

  // Ten seconds before the starting position, so rolling on from the start cannot pass it and only
  // the locate explains its arrival.
  const CWTimecode target{0, 59, 50, 0};
  bridge.send(MMCCodec::commandMessage(MMCAction::stop, 0x7F));
  // The locate waits for the stop: a transport that still rolled would move past the target before
  // its position is compared below.
  ASSERT_TRUE(waitUntil([&] { return !workstation.rolling(); }));
  bridge.send(MMCCodec::locateMessage(target, CWTimebase::fps24, 0, 0x7F));
  ASSERT_TRUE(waitUntil([&] { return bridge.saw(kMTCSourceFullFrame, target); }));
  EXPECT_EQ(workstation.position(), target);

  bridge.send(MMCCodec::commandMessage(MMCAction::play, 0x7F));
  ASSERT_TRUE(waitUntil([&] { return frameOf(workstation.position()) > frameOf(target); }));
  std::lock_guard lock(linesMutex);
  // A superset, so further reported lines do no harm; the order of the three is not checked.
  EXPECT_THAT(lines, ::testing::IsSupersetOf({"stop", "locate 00:59:50:00", "play"}));
}

TEST(LoopbackWorkstation, TakesAnotherFrameRateWhileRolling) {
  auto midi = std::make_shared<LoopbackMidiBackend>();
  BridgeSide bridge(*midi);
  LoopbackWorkstation workstation(midi, SystemClock::instance(), {});
  workstation.setRate(CWTimebase::fps25);
  ASSERT_TRUE(waitUntil([&] {
    // One copy serves both checks, so back() is called on the very list found not to be empty.
    const auto positions = bridge.positions();
    // The parser is fed 24 fps as its rate, so a 25 here has to come from the messages themselves.
    return !positions.empty() && positions.back().timebase.nominal == 25;
  }));
  EXPECT_TRUE(workstation.rolling());
}

}  // namespace
}  // namespace cuewright::dawsim
