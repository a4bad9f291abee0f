/*
 * Checks how a raw MIDI byte stream turns into time code positions, from quarter-frame sets and
 * from full-frame messages. The tests build packets with the codec's encoder or by hand, feed them
 * to a parser that keeps its state between calls, and compare the positions that come out. A
 * complete valid set reports a time two frames on from the one encoded, or two back in reverse; a
 * full frame reports its own time. Some tests read the decoder's state directly, others sweep a
 * whole day or cut and pad one mixed stream.
 */
#include <gtest/gtest.h>

#include "CodecTestSupport.h"

namespace cuewright {
namespace {

using Positions = std::vector<MTCDecodedPosition>;
using Packets = std::vector<Bytes>;

// Takes the pieces in the order given, gaps and repeats included, so a test can build broken or
// partial sets; quarterFrames() builds whole ones.
Bytes pieces(const CWTimecode& tc, const CWTimebase& tb, std::initializer_list<int> order) {
  Bytes out;
  for (int piece : order) {
    const auto message = MTCCodec::quarterFrameMessage(piece, tc, tb);
    out.insert(out.end(), message.begin(), message.end());
  }
  return out;
}

Bytes fullFrame(const CWTimecode& tc, const CWTimebase& tb) {
  const auto message = MTCCodec::fullFrameMessage(tc, tb, 0x7F);
  return Bytes(message.begin(), message.end());
}

// With wholeEvents each packet is one event, whose end ends a message left open.
Positions feedAll(MIDIByteStreamParser& parser, const Packets& packets, const Hint& hint,
                  bool wholeEvents = false) {
  Positions out;
  for (const Bytes& packet : packets) {
    for (auto& p : parser.feed(packet, hint)) out.push_back(std::move(p));
    // Ends an open system-exclusive message only. Quarter-frame assembly must survive it, as a set
    // may run on into the next event.
    if (wholeEvents) parser.endEvent();
  }
  return out;
}

// Each call has its own parser, so a set left half-built by one row cannot be completed by the
// next. Within a call the parser lives through all the packets.
Positions feedAll(const Packets& packets, const Hint& hint = std::nullopt,
                  bool wholeEvents = false) {
  MIDIByteStreamParser parser;
  return feedAll(parser, packets, hint, wholeEvents);
}

// The rate code comes from the timebase here. Where the received code and the reported timebase
// differ, as with code 2 read as 29.97 non-drop, the expected position has to be written out in
// full.
MTCDecodedPosition qf(const CWTimecode& tc, const CWTimebase& tb,
                      MTCDirection direction = MTCDirection::forward) {
  return quarterFramePosition(tc, tb, direction);
}

TEST(MIDIByteStreamParser, Sequences) {
  // The high nibble of each data byte is the piece number, the low one four bits of the time. 0x61
  // is piece 6 with 1, the low bits of the hours; 0x72 is piece 7 with 2, which is rate code 1 (25
  // fps) shifted left by one, plus the hours' top bit, here 0.
  const Bytes oneHour25 = {0xF1, 0x00, 0xF1, 0x10, 0xF1, 0x20, 0xF1, 0x30,
                           0xF1, 0x40, 0xF1, 0x50, 0xF1, 0x61, 0xF1, 0x72};
  const CWTimecode t{1, 0, 0, 0};
  // Stops just before the time. The other half begins with 0x2A, which is rate code 1 in bits 5
  // and 6 with hours 10 below, so the two joined give 10:00:00:00 at 25 fps.
  const Bytes cutFullFrame = {0xF0, 0x7F, 0x7F, 0x01, 0x01};
  const Bytes restOfFullFrame = {0x2A, 0x00, 0x00, 0x00, 0xF7};
  const Positions oneHourSet{qf({1, 0, 0, 2}, TB::fps25)};
  struct Row {
    const char* name;
    Packets packets;
    Hint hint;
    Positions expected;
    bool wholeEvents = false;  // each packet one event
  };
  // Five bits let the hours reach 31, and the result wraps into the day: 31:00:59:29 drop-frame
  // plus two frames is 31:01:00:03, as numbers 00 and 01 are skipped, and 31 less 24 gives hour 7.
  // In the row that turns from forward to reverse, piece 7 never comes, so no position is due.
  // Rows that send pieces 0 to 6, an interruption and then piece 7 show by their result whether
  // the set survived.
  const Row rows[] = {
      {"eight pieces forward", {oneHour25}, std::nullopt, {qf({1, 0, 0, 2}, TB::fps25)}},
      {"split across packets",
       {Bytes(oneHour25.begin(), oneHour25.begin() + 5),
        Bytes(oneHour25.begin() + 5, oneHour25.begin() + 15),
        Bytes(oneHour25.end() - 1, oneHour25.end())},
       std::nullopt,
       {qf({1, 0, 0, 2}, TB::fps25)}},
      {"starting mid-set",
       {pieces(t, TB::fps25, {4, 5, 6, 7}), quarterFrames({1, 0, 0, 2}, TB::fps25)},
       std::nullopt,
       {qf({1, 0, 0, 4}, TB::fps25)}},
      {"reverse",
       {quarterFrames({1, 0, 0, 10}, TB::fps25, true)},
       std::nullopt,
       {qf({1, 0, 0, 8}, TB::fps25, MTCDirection::reverse)}},
      {"forward across midnight at 24",
       {quarterFrames({23, 59, 59, 23}, TB::fps24)},
       std::nullopt,
       {qf({0, 0, 0, 1}, TB::fps24)}},
      {"reverse across midnight at 30",
       {quarterFrames({0, 0, 0, 1}, TB::fps30, true)},
       std::nullopt,
       {qf({23, 59, 59, 29}, TB::fps30, MTCDirection::reverse)}},
      {"hours 25 wrap into the day",
       {quarterFrames({25, 0, 0, 0}, TB::fps25)},
       std::nullopt,
       {qf({1, 0, 0, 2}, TB::fps25)}},
      {"hours 31 wrap into the day",
       {quarterFrames({31, 59, 59, 29}, TB::fps30)},
       std::nullopt,
       {qf({8, 0, 0, 1}, TB::fps30)}},
      {"hours 24 reverse into the day before",
       {quarterFrames({24, 0, 0, 0}, TB::fps2997DF, true)},
       std::nullopt,
       {qf({23, 59, 59, 28}, TB::fps2997DF, MTCDirection::reverse)}},
      {"hours 31 drop-frame",
       {quarterFrames({31, 0, 59, 29}, TB::fps2997DF)},
       std::nullopt,
       {qf({7, 1, 0, 3}, TB::fps2997DF)}},
      {"skipping the dropped numbers",
       {quarterFrames({0, 0, 59, 28}, TB::fps2997DF)},
       std::nullopt,
       {qf({0, 1, 0, 2}, TB::fps2997DF)}},
      {"reverse over the dropped numbers",
       {quarterFrames({0, 1, 0, 2}, TB::fps2997DF, true)},
       std::nullopt,
       {qf({0, 0, 59, 28}, TB::fps2997DF, MTCDirection::reverse)}},
      {"hint 23.976 refines code 0",
       {quarterFrames({1, 0, 0, 0}, TB::fps24)},
       TB::fps23976,
       {qf({1, 0, 0, 2}, TB::fps23976)}},
      {"hint 29.97 NDF refines code 2",
       {quarterFrames({1, 0, 0, 0}, TB::fps2997DF)},
       TB::fps2997NDF,
       {MTCDecodedPosition{
           {1, 0, 0, 2}, TB::fps2997NDF, 2, MTCDirection::forward, kMTCSourceQuarterFrame}}},
      {"two sets in a row",
       {quarterFrames(t, TB::fps25) + quarterFrames({1, 0, 0, 2}, TB::fps25)},
       std::nullopt,
       {qf({1, 0, 0, 2}, TB::fps25), qf({1, 0, 0, 4}, TB::fps25)}},
      {"jump 0, 1, 3 starts the set afresh",
       {pieces(t, TB::fps25, {0, 1, 3, 4, 5, 6, 7, 0, 1, 2}),
        pieces(t, TB::fps25, {3, 4, 5, 6, 7})},
       std::nullopt,
       {qf({1, 0, 0, 2}, TB::fps25)}},
      {"forward then reverse starts the set afresh",
       {pieces(t, TB::fps25, {0, 1, 2, 3, 4, 5, 6, 5, 4, 3, 2, 1, 0})},
       std::nullopt,
       {}},
      {"real-time byte between F1 and its data",
       {{0xF1, 0x00, 0xF1, 0x10, 0xF1, 0x20, 0xF1, 0x30, 0xF1, 0x40, 0xF1, 0x50, 0xF1, 0x61, 0xF1,
         0xF8, 0x72}},
       std::nullopt,
       {qf({1, 0, 0, 2}, TB::fps25)}},
      {"status byte in place of data resets",
       {pieces(t, TB::fps25, {0, 1, 2, 3, 4, 5, 6}) + Bytes{0xF1, 0x90, 0x72, 0x40} +
        pieces(t, TB::fps25, {7})},
       std::nullopt,
       {}},
      {"full frame restarts assembly",
       {pieces(t, TB::fps25, {0, 1, 2, 3, 4, 5, 6}) + fullFrame({2, 0, 0, 0}, TB::fps25) +
        pieces(t, TB::fps25, {7})},
       std::nullopt,
       {fullFramePosition({2, 0, 0, 0}, TB::fps25, 1)}},
      {"full frame interleaved in order",
       {quarterFrames(t, TB::fps25) + fullFrame({2, 0, 0, 0}, TB::fps25) +
        quarterFrames({3, 0, 0, 0}, TB::fps25)},
       std::nullopt,
       {qf({1, 0, 0, 2}, TB::fps25), fullFramePosition({2, 0, 0, 0}, TB::fps25, 1),
        qf({3, 0, 0, 2}, TB::fps25)}},
      {"stray data and F7 are ignored",
       {Bytes{0x72, 0xF7, 0x90, 0x40, 0x7F} + quarterFrames(t, TB::fps25)},
       std::nullopt,
       {qf({1, 0, 0, 2}, TB::fps25)}},
      {"frames 25 at 25 fps", {quarterFrames({1, 0, 0, 25}, TB::fps25)}, std::nullopt, {}},
      {"dropped number is not a time",
       {quarterFrames({0, 1, 0, 0}, TB::fps2997DF)},
       std::nullopt,
       {}},
      // As in MIDI 1.0, real-time bytes are passed over and any other status
      // byte ends a system-exclusive message; where each packet is one event,
      // its end ends one too. A message cut short must not swallow the clock
      // after it.
      {"cut-short full frame, then quarter frames",
       {cutFullFrame + quarterFrames(t, TB::fps25)},
       std::nullopt,
       oneHourSet},
      {"real-time bytes inside a full frame",
       {{0xF0, 0x7F, 0xF8, 0x7F, 0x01, 0x01, 0x2A, 0xFE, 0x00, 0x00, 0x00, 0xFF, 0xF7}},
       std::nullopt,
       {fullFramePosition({10, 0, 0, 0}, TB::fps25, 1)}},
      {"0xF0 inside a message starts a new one",
       {cutFullFrame + fullFrame({2, 0, 0, 0}, TB::fps25)},
       std::nullopt,
       {fullFramePosition({2, 0, 0, 0}, TB::fps25, 1)}},
      {"0xF1 inside a message ends it and starts a quarter frame",
       {pieces(t, TB::fps25, {0, 1, 2, 3, 4, 5, 6}) + Bytes{0xF0, 0x7D, 0xF1, 0x72, 0xF7}},
       std::nullopt,
       oneHourSet},
      {"a channel message inside ends it; its data bytes are loose",
       {pieces(t, TB::fps25, {0, 1, 2, 3, 4, 5, 6}) + cutFullFrame + Bytes{0x90, 0x40, 0x7F} +
        pieces(t, TB::fps25, {7})},
       std::nullopt,
       oneHourSet},
      {"a status byte inside spoils the message",
       {{0xF0, 0x7F, 0xF6, 0x01, 0x01, 0x2A, 0x00, 0x00, 0x00, 0xF7}},
       std::nullopt,
       {}},
      {"a full frame cut at the end of an event",
       {cutFullFrame, restOfFullFrame},
       std::nullopt,
       {},
       true},
      {"the same where a message may run over packets",
       {cutFullFrame, restOfFullFrame},
       std::nullopt,
       {fullFramePosition({10, 0, 0, 0}, TB::fps25, 1)}},
      {"an event's end leaves quarter-frame assembly alone",
       {pieces(t, TB::fps25, {0, 1, 2, 3}) + cutFullFrame, pieces(t, TB::fps25, {4, 5, 6, 7})},
       std::nullopt,
       oneHourSet,
       true},
      {"whole events in a row",
       {fullFrame({2, 0, 0, 0}, TB::fps25), quarterFrames(t, TB::fps25)},
       std::nullopt,
       {fullFramePosition({2, 0, 0, 0}, TB::fps25, 1), qf({1, 0, 0, 2}, TB::fps25)},
       true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(feedAll(r.packets, r.hint, r.wholeEvents), r.expected) << r.name;
  }
}

TEST(MIDIByteStreamParser, PositionComesFromThePacketWithTheLastByte) {
  const Bytes set = quarterFrames({1, 0, 0, 0}, TB::fps24);
  MIDIByteStreamParser parser;
  // Fifteen of the sixteen bytes: the packet ends between the last 0xF1 and its data byte. The 25
  // fps hint given here must leave no trace.
  EXPECT_TRUE(parser.feed(Bytes(set.begin(), set.end() - 1), TB::fps25).empty());
  // The hint of the final packet decides the timebase.
  EXPECT_EQ(parser.feed(Bytes(set.end() - 1, set.end()), TB::fps23976),
            Positions{qf({1, 0, 0, 2}, TB::fps23976)});
}

TEST(MTCQuarterFrameDecoder, JumpClearsTheSetAndTheDirection) {
  MTCQuarterFrameDecoder d;
  const CWTimecode t{1, 0, 0, 0};
  for (int piece : {0, 1}) d.push(MTCCodec::quarterFrameData(piece, t, TB::fps25), std::nullopt);
  EXPECT_EQ(d.direction, MTCDirection::forward);
  EXPECT_EQ(d.seenMask, 0x03);
  // Piece 3 after piece 1 skips piece 2. The old pieces are dropped but piece 3 itself counts, as
  // bit 3 of the mask (0x08), and a single piece gives no direction.
  d.push(MTCCodec::quarterFrameData(3, t, TB::fps25), std::nullopt);
  EXPECT_EQ(d.direction, MTCDirection::unknown);
  EXPECT_EQ(d.seenMask, 0x08);
  EXPECT_EQ(d.lastPiece, 3);
}

TEST(MTCQuarterFrameDecoder, CompleteSetKeepsNibblesAndDirection) {
  MTCQuarterFrameDecoder d;
  const Bytes set = quarterFrames({1, 0, 0, 0}, TB::fps25, true);
  for (std::size_t i = 1; i < set.size(); i += 2) d.push(set[i], std::nullopt);
  EXPECT_EQ(d.seenMask, 0);
  EXPECT_EQ(d.lastPiece, 0);
  EXPECT_EQ(d.direction, MTCDirection::reverse);
  // The nibbles stay as received, without the two frames taken off for reverse: index 6 holds hour
  // 1, index 7 holds rate code 1 shifted left by one.
  EXPECT_EQ(d.nibbles, (std::array<std::uint8_t, 8>{0, 0, 0, 0, 0, 0, 1, 2}));
}

TEST(MTCQuarterFrameDecoder, InvalidTimeResetsCompletely) {
  MTCQuarterFrameDecoder d;
  // The encoder lets frame 25 through (0x19, sent as nibbles 9 and 1), but at 25 fps the frames
  // run from 0 to 24, so the finished set is not a time.
  const Bytes set = quarterFrames({1, 0, 0, 25}, TB::fps25);
  for (std::size_t i = 1; i < set.size(); i += 2) {
    EXPECT_EQ(d.push(set[i], std::nullopt), std::nullopt);
  }
  // A valid set keeps its direction and nibbles; an invalid one must leave the decoder equal to a
  // new one.
  EXPECT_EQ(d, MTCQuarterFrameDecoder{});
}

TEST(MIDIByteStreamParser, StatusByteInPlaceOfDataResetsTheDecoder) {
  MIDIByteStreamParser parser;
  parser.feed(pieces({1, 0, 0, 0}, TB::fps25, {0, 1, 2}), std::nullopt);
  ASSERT_EQ(parser.qfDecoder.seenMask, 0x07);
  // 0x90 stands where data was due. The 0x40 after it would read as piece 4, but it belongs to no
  // quarter frame and must not enter a new set.
  EXPECT_TRUE(parser.feed(Bytes{0xF1, 0x90, 0x40, 0x7F}, std::nullopt).empty());
  EXPECT_EQ(parser.qfDecoder, MTCQuarterFrameDecoder{});
  EXPECT_FALSE(parser.expectingQuarterData);
  // 0xF1 right after 0xF1: the second one still starts a quarter frame.
  parser.feed(Bytes{0xF1, 0xF1}, std::nullopt);
  EXPECT_TRUE(parser.expectingQuarterData);
}

TEST(MIDIByteStreamParser, FullFrameResetsTheDecoder) {
  MIDIByteStreamParser parser;
  parser.feed(pieces({1, 0, 0, 0}, TB::fps25, {0, 1, 2}), std::nullopt);
  parser.feed(fullFrame({2, 0, 0, 0}, TB::fps25), std::nullopt);
  EXPECT_EQ(parser.qfDecoder, MTCQuarterFrameDecoder{});
  EXPECT_FALSE(parser.sysex);
  // A message that decodes to nothing leaves assembly alone.
  parser.feed(pieces({1, 0, 0, 0}, TB::fps25, {0, 1, 2}), std::nullopt);
  // The fifth byte is 0x02 where a full frame has 0x01, so no position comes of it and the three
  // pieces stay.
  parser.feed(Bytes{0xF0, 0x7F, 0x7F, 0x01, 0x02, 0x2A, 0, 0, 0, 0xF7}, std::nullopt);
  EXPECT_EQ(parser.qfDecoder.seenMask, 0x07);
}

TEST(MIDIByteStreamParser, LongSystemExclusiveIsDroppedAtTheBound) {
  MIDIByteStreamParser parser;
  // Parentheses give 2000 copies of 0x11. The value is below 0x80, so it counts as data and does
  // not end the message early.
  Bytes message(2000, 0x11);
  message.front() = 0xF0;
  message.back() = 0xF7;
  // F0 plus 1023 data bytes: still collecting, at the bound.
  EXPECT_TRUE(parser.feed(std::span(message).first(1024), std::nullopt).empty());
  ASSERT_TRUE(parser.sysex);
  EXPECT_EQ(parser.sysex->size(), 1024u);
  // Byte 1025 passes the bound: dropped, idle.
  EXPECT_TRUE(parser.feed(std::span(message).subspan(1024, 1), std::nullopt).empty());
  EXPECT_FALSE(parser.sysex);
  // The 975 bytes left are 974 data bytes and the 0xF7. With no message open they are loose, and
  // must neither open one nor be taken for quarter-frame data.
  EXPECT_TRUE(parser.feed(std::span(message).subspan(1025), std::nullopt).empty());
  EXPECT_FALSE(parser.sysex);
  EXPECT_FALSE(parser.expectingQuarterData);
  EXPECT_EQ(parser.feed(fullFrame({1, 0, 0, 0}, TB::fps25), std::nullopt),
            Positions{fullFramePosition({1, 0, 0, 0}, TB::fps25, 1)});
}

// Eight quarter frames of every frame of a day, at every rate, fed forward
// give the position two frames on; fed 7..0 they give it two frames back.
class QuarterFramesOverADay : public testing::TestWithParam<std::tuple<CWTimebase, bool>> {};

TEST_P(QuarterFramesOverADay, GiveThePositionTwoFramesAway) {
  const auto& [tb, reverse] = GetParam();
  const std::int64_t day = framesPerDay(tb);
  const auto direction = reverse ? MTCDirection::reverse : MTCDirection::forward;
  // One parser serves the whole sweep, so each set also has to complete right after the one before
  // it, with no pieces carried over.
  MIDIByteStreamParser parser;
  std::array<std::uint8_t, 16> set{};
  for (std::int64_t n = 0; n < day; n += kDayStride) {
    const CWTimecode tc = CWTimecodeMath::frameNumberToTc(n, tb);
    for (int i = 0; i < 8; ++i) {
      const int piece = reverse ? 7 - i : i;
      set[2 * i] = 0xF1;
      set[2 * i + 1] = MTCCodec::quarterFrameData(piece, tc, tb);
    }
    // The timebase goes in as the hint: 23.976 and 24 fps share rate code 0, and without the hint
    // the former would come back as 24.
    const auto positions = parser.feed(set, tb);
    // Reverse adds a day less two instead of subtracting two, so the left side of % never goes
    // negative. At 25 fps a day has 2160000 frames: frame 0 in reverse gives 2159998, or
    // 23:59:59:23, and frame 2159999 forward gives 1.
    const std::int64_t expected = (n + (reverse ? day - 2 : 2)) % day;
    // Has to stop the test on failure, as the lines below read positions[0].
    ASSERT_EQ(positions.size(), 1u) << tc.description();
    ASSERT_EQ(positions[0].timecode, CWTimecodeMath::frameNumberToTc(expected, tb))
        << tc.description();
    ASSERT_EQ(positions[0].timebase, tb);
    ASSERT_EQ(positions[0].rateCode, tb.mtcRateCode());
    ASSERT_EQ(positions[0].direction, direction);
  }
  EXPECT_EQ(parser.feed(set, tb)[0].source, kMTCSourceQuarterFrame);
}

// GoogleTest wants names that are unique and free of characters such as '/' or '.'. 25 fps in
// reverse becomes 25_1_reverse; DF marks the drop-frame rate.
std::string rateName(const testing::TestParamInfo<std::tuple<CWTimebase, bool>>& info) {
  const CWTimebase& tb = std::get<0>(info.param);
  return std::to_string(tb.numerator) + "_" + std::to_string(tb.denominator) +
         (tb.dropFrame ? "DF" : "") + (std::get<1>(info.param) ? "_reverse" : "_forward");
}

INSTANTIATE_TEST_SUITE_P(EveryRate, QuarterFramesOverADay,
                         testing::Combine(testing::ValuesIn(kAllRates), testing::Bool()), rateName);

// A stream with forward and reverse play, a jump, foreign messages and
// system-exclusive traffic.
Bytes mixedStream() {
  Bytes s;
  for (int f = 0; f < 10; f += 2) s = s + quarterFrames({1, 0, 0, f}, TB::fps25);
  s = s + Bytes{0x90, 0x40, 0x7F, 0xB0, 0x07, 0x64} + fullFrame({2, 0, 0, 0}, TB::fps25);
  s = s + Bytes{0xF0, 0x7F, 0x7F, 0x06, 0x02, 0xF7};  // MMC play
  for (int f = 0; f < 10; f += 2) s = s + quarterFrames({2, 0, 0, f}, TB::fps25);
  // Frames 20, 18, 16, 14 and 12. The first piece is 7, right after a forward set that ended with
  // 7, which breaks the run and begins a new set.
  for (int f = 20; f > 10; f -= 2) s = s + quarterFrames({2, 0, 1, f}, TB::fps25, true);
  s = s + pieces({3, 0, 0, 0}, TB::fps25, {0, 1, 2}) + Bytes{0xF1, 0x80, 0x00};
  s = s + quarterFrames({3, 0, 0, 0}, TB::fps25);
  return s;
}

TEST(MIDIByteStreamParser, RealTimeBytesChangeNothing) {
  const Bytes stream = mixedStream();
  const Positions reference = feedAll({stream});
  // Five forward sets, one full frame, five forward, five reverse and one last set make 17.
  // Without the count, two empty lists would also compare as equal.
  ASSERT_EQ(reference.size(), 17u);
  // The counter is eight bits wide: after 0xFF it wraps to 0x00, which ends the loop, so the
  // values are 0xF8 to 0xFF.
  for (std::uint8_t rt = 0xF8; rt != 0x00; ++rt) {
    Bytes sprinkled;
    for (std::size_t i = 0; i < stream.size(); ++i) {
      // Inserts before every third byte, at an offset set by the value: 248 leaves 2, so 0xF8 goes
      // before bytes 2, 5, 8. Against two-byte quarter frames this lands both before 0xF1 and
      // between it and its data.
      if (i % 3 == rt % 3) sprinkled.push_back(rt);
      sprinkled.push_back(stream[i]);
    }
    EXPECT_EQ(feedAll({sprinkled}), reference) << int(rt);
  }
  Bytes everywhere;
  for (std::uint8_t x : stream) everywhere = everywhere + Bytes{0xF8, 0xFE, x};
  EXPECT_EQ(feedAll({everywhere}), reference);
}

TEST(MIDIByteStreamParser, SplittingTheStreamChangesNothing) {
  const Bytes stream = mixedStream();
  const Positions reference = feedAll({stream});
  // Both ends are included, so the first and the last cut each make one packet empty.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    const Packets packets{Bytes(stream.begin(), stream.begin() + cut),
                          Bytes(stream.begin() + cut, stream.end())};
    ASSERT_EQ(feedAll(packets), reference) << "cut at " << cut;
  }
  Packets single;
  // One byte per packet is the finest split: nothing but the parser's own state links a status
  // byte to its data.
  for (std::uint8_t x : stream) single.push_back({x});
  EXPECT_EQ(feedAll(single), reference);
}

}  // namespace
}  // namespace cuewright
