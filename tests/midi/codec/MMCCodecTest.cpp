/*
 * Checks MIDI Machine Control both ways: commands encoded as system-exclusive bytes, single
 * messages decoded, and byte streams cut into messages by a parser that keeps an open message
 * between calls. Expected commands are built by two small helpers and compared whole. A Locate
 * carries only a rate code, so decoding takes a timebase hint to tell apart the rates that share
 * one; in a stream the hint that counts is the one given with the final 0xF7. The stream tests go
 * on to a size bound and to every split in two.
 */
#include <gtest/gtest.h>

#include "CodecTestSupport.h"

namespace cuewright {
namespace {

using Commands = std::vector<MMCDecodedCommand>;

// Leaves timecode, timebase and subframes at their defaults, so comparing with it also checks that
// a plain command carries no target.
MMCDecodedCommand command(MMCAction action, std::uint8_t deviceID = 0x7F) {
  MMCDecodedCommand c;
  c.deviceID = deviceID;
  c.action = action;
  return c;
}

MMCDecodedCommand locate(const CWTimecode& tc, const CWTimebase& tb, std::uint8_t subframes = 0,
                         std::uint8_t deviceID = 0x7F) {
  return {deviceID, MMCAction::locate, tc, tb, subframes};
}

// With wholeEvents each packet is one event, whose end ends a message left open.
Commands feedAll(MMCByteStreamParser& parser, const std::vector<Bytes>& packets,
                 const Hint& hint = std::nullopt, bool wholeEvents = false) {
  Commands out;
  for (const Bytes& packet : packets) {
    for (auto& c : parser.feed(packet, hint)) out.push_back(std::move(c));
    if (wholeEvents) parser.endEvent();
  }
  return out;
}

Commands feedAll(const std::vector<Bytes>& packets, const Hint& hint = std::nullopt,
                 bool wholeEvents = false) {
  // A new parser per call, so an unfinished message in one row cannot reach the next.
  MMCByteStreamParser parser;
  return feedAll(parser, packets, hint, wholeEvents);
}

TEST(MMCAction, TextValues) {
  const std::pair<MMCAction, const char*> rows[] = {
      {MMCAction::stop, "stop"},
      {MMCAction::play, "play"},
      {MMCAction::pause, "pause"},
      {MMCAction::recordStrobe, "recordStrobe"},
      {MMCAction::recordExit, "recordExit"},
      {MMCAction::locate, "locate"},
  };
  for (const auto& [action, text] : rows) {
    EXPECT_STREQ(toString(action), text);
    EXPECT_EQ(mmcActionFromString(text), action) << text;
  }
  // Matching is exact: case counts, spaces are not trimmed, and "record" is not taken as a short
  // form of the two names that begin with it.
  for (const char* text : {"Stop", "PLAY", "recordstrobe", " stop", "stop ", "", "record"}) {
    EXPECT_EQ(mmcActionFromString(text), std::nullopt) << '"' << text << '"';
  }
}

TEST(MMCCodec, CommandMessage) {
  const std::pair<MMCAction, std::uint8_t> rows[] = {
      {MMCAction::stop, 0x01},         {MMCAction::play, 0x02},       {MMCAction::pause, 0x09},
      {MMCAction::recordStrobe, 0x06}, {MMCAction::recordExit, 0x07},
  };
  for (const auto& [action, byte] : rows) {
    EXPECT_EQ(MMCCodec::commandMessage(action, 0x7F), (Bytes{0xF0, 0x7F, 0x7F, 0x06, byte, 0xF7}))
        << toString(action);
  }
  // 0x85 loses its top bit and goes out as 0x05. Left in, it would be a status byte inside the
  // message and would end it.
  EXPECT_EQ(MMCCodec::commandMessage(MMCAction::play, 0x85),
            (Bytes{0xF0, 0x7F, 0x05, 0x06, 0x02, 0xF7}));
  // Locate needs a target time, which this function has no parameter for, so the result is empty.
  EXPECT_EQ(MMCCodec::commandMessage(MMCAction::locate, 0x7F), Bytes{});
}

TEST(MMCCodec, LocateMessage) {
  // Byte 7 joins rate and hours: rate code 1 shifted left by five is 0x20, and hour 1 makes it
  // 0x21. The 0x06 after 0x44 counts the bytes from there to 0xF7: 0x01, four time bytes and the
  // subframes.
  EXPECT_EQ(MMCCodec::locateMessage({1, 2, 3, 4}, TB::fps25, 0, 0x7F),
            (Bytes{0xF0, 0x7F, 0x7F, 0x06, 0x44, 0x06, 0x01, 0x21, 0x02, 0x03, 0x04, 0x00, 0xF7}));
  // Hour 10 is 0x0A in each row and the rest is the rate code: 0x4A is code 2, 0x6A is code 3.
  // 23.976 goes out like 24 and 29.97 non-drop like 30, which is why decoding needs a hint.
  const std::pair<CWTimebase, std::uint8_t> rateRows[] = {
      {TB::fps2997DF, 0x4A}, {TB::fps2997NDF, 0x6A}, {TB::fps23976, 0x0A},
      {TB::fps24, 0x0A},     {TB::fps30, 0x6A},      {TB::fps25, 0x2A},
  };
  for (const auto& [tb, byte7] : rateRows) {
    EXPECT_EQ(MMCCodec::locateMessage({10, 0, 0, 0}, tb, 0, 0x7F)[7], byte7) << tb.fps();
  }
  // The encoder caps subframes at 99. Decoding does not: a received 150 stays 150.
  const std::pair<std::uint8_t, std::uint8_t> subframeRows[] = {{0, 0},    {42, 42},  {99, 99},
                                                                {100, 99}, {150, 99}, {255, 99}};
  for (const auto& [sent, written] : subframeRows) {
    EXPECT_EQ(MMCCodec::locateMessage({1, 2, 3, 4}, TB::fps25, sent, 0x7F)[11], written) << +sent;
  }
  // Device ID and fields are masked to their widths; hours keep five bits.
  EXPECT_EQ(MMCCodec::locateMessage({33, 0x7B, 0x7C, 0x3D}, TB::fps24, 0, 0x85),
            (Bytes{0xF0, 0x7F, 0x05, 0x06, 0x44, 0x06, 0x01, 0x01, 0x3B, 0x3C, 0x1D, 0x00, 0xF7}));
  EXPECT_EQ(MMCCodec::locateMessage({31, 0, 0, 0}, TB::fps24, 0, 0x7F)[7], 0x1F);
}

// Code 2 is drop-frame whatever the hint, unlike time code.
TEST(MMCCodec, LocateTimebase) {
  struct Row {
    std::uint8_t code;
    Hint hint;
    CWTimebase expected;
  };
  // A hint counts only where it shares the received rate code: 23.976 for code 0, 29.97 non-drop
  // for code 3. Otherwise it is passed over, so code 0 with a 25 fps hint stays 24, and code 3
  // with a drop-frame hint is 30.
  const Row rows[] = {
      {0, std::nullopt, TB::fps24},        {0, TB::fps23976, TB::fps23976},
      {0, TB::fps25, TB::fps24},           {1, TB::fps2997NDF, TB::fps25},
      {2, std::nullopt, TB::fps2997DF},    {2, TB::fps2997NDF, TB::fps2997DF},
      {2, TB::fps30, TB::fps2997DF},       {3, std::nullopt, TB::fps30},
      {3, TB::fps2997NDF, TB::fps2997NDF}, {3, TB::fps2997DF, TB::fps30},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(MMCCodec::locateTimebase(r.code, r.hint), r.expected) << int(r.code);
  }
}

TEST(MMCCodec, Decode) {
  struct Row {
    const char* name;
    Bytes message;
    Hint hint;
    std::optional<MMCDecodedCommand> expected;
  };
  auto loc = [](std::uint8_t b7, std::uint8_t b8, std::uint8_t b9, std::uint8_t b10,
                std::uint8_t b11 = 0) {
    return Bytes{0xF0, 0x7F, 0x7F, 0x06, 0x44, 0x06, 0x01, b7, b8, b9, b10, b11, 0xF7};
  };
  // 0x39 is rate code 1 with hours 25, and the hours stay 25 here, where quarter frames wrap into
  // the day. 0x42, 0x43 and 0x64 lose their upper bits and give 2, 3 and 4. 0x40 with minute 1 is
  // 00:01:00:00 drop-frame, a number that is skipped, so the result is empty, as it is for minute
  // 60 or frame 30. Deferred play (0x03) and play (0x02) both decode to play, so the difference is
  // lost.
  const Row rows[] = {
      {"stop", {0xF0, 0x7F, 0x7F, 0x06, 0x01, 0xF7}, std::nullopt, command(MMCAction::stop)},
      {"play", {0xF0, 0x7F, 0x7F, 0x06, 0x02, 0xF7}, std::nullopt, command(MMCAction::play)},
      {"deferred play",
       {0xF0, 0x7F, 0x05, 0x06, 0x03, 0xF7},
       std::nullopt,
       command(MMCAction::play, 5)},
      {"record strobe",
       {0xF0, 0x7F, 0x7F, 0x06, 0x06, 0xF7},
       std::nullopt,
       command(MMCAction::recordStrobe)},
      {"record exit",
       {0xF0, 0x7F, 0x7F, 0x06, 0x07, 0xF7},
       std::nullopt,
       command(MMCAction::recordExit)},
      {"pause", {0xF0, 0x7F, 0x00, 0x06, 0x09, 0xF7}, std::nullopt, command(MMCAction::pause, 0)},
      {"device ID keeps seven bits",
       {0xF0, 0x7F, 0x85, 0x06, 0x01, 0xF7},
       std::nullopt,
       command(MMCAction::stop, 5)},
      {"bytes before F7 are ignored",
       {0xF0, 0x7F, 0x7F, 0x06, 0x01, 0x00, 0x12, 0xF7},
       std::nullopt,
       command(MMCAction::stop)},
      {"MMC response", {0xF0, 0x7F, 0x7F, 0x07, 0x01, 0xF7}, std::nullopt, std::nullopt},
      {"non-real-time", {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}, std::nullopt, std::nullopt},
      {"five bytes", {0xF0, 0x7F, 0x7F, 0x06, 0xF7}, std::nullopt, std::nullopt},
      {"no final F7", {0xF0, 0x7F, 0x7F, 0x06, 0x01, 0x00}, std::nullopt, std::nullopt},
      {"empty", {}, std::nullopt, std::nullopt},
      {"locate 01:02:03:04 at 25", loc(0x21, 2, 3, 4), std::nullopt,
       locate({1, 2, 3, 4}, TB::fps25)},
      {"code 2 is drop-frame despite an NDF hint", loc(0x4A, 0, 0, 0), TB::fps2997NDF,
       locate({10, 0, 0, 0}, TB::fps2997DF)},
      {"code 3 with NDF hint", loc(0x6A, 0, 0, 0), TB::fps2997NDF,
       locate({10, 0, 0, 0}, TB::fps2997NDF)},
      {"code 3 without hint", loc(0x6A, 0, 0, 0), std::nullopt, locate({10, 0, 0, 0}, TB::fps30)},
      {"code 0 with hint 23.976", loc(0x0A, 0, 0, 0), TB::fps23976,
       locate({10, 0, 0, 0}, TB::fps23976)},
      {"code 0 with hint 25", loc(0x0A, 0, 0, 0), TB::fps25, locate({10, 0, 0, 0}, TB::fps24)},
      {"dropped number", loc(0x40, 1, 0, 0), std::nullopt, std::nullopt},
      {"hours keep five bits", loc(0x39, 0, 0, 0), std::nullopt, locate({25, 0, 0, 0}, TB::fps25)},
      {"fields are masked", loc(0x21, 0x42, 0x43, 0x64), std::nullopt,
       locate({1, 2, 3, 4}, TB::fps25)},
      {"minutes 60", loc(0x21, 60, 0, 0), std::nullopt, std::nullopt},
      {"frame 30 at 30", loc(0x61, 0, 0, 30), std::nullopt, std::nullopt},
      {"subframes as received", loc(0x21, 2, 3, 4, 150), std::nullopt,
       locate({1, 2, 3, 4}, TB::fps25, 150)},
      {"short locate",
       {0xF0, 0x7F, 0x7F, 0x06, 0x44, 0x06, 0x01, 0x21, 2, 3, 4, 0xF7},
       std::nullopt,
       std::nullopt},
      {"locate count not 6",
       {0xF0, 0x7F, 0x7F, 0x06, 0x44, 0x05, 0x01, 0x21, 2, 3, 4, 0, 0xF7},
       std::nullopt,
       std::nullopt},
      {"locate to a cue point",
       {0xF0, 0x7F, 0x7F, 0x06, 0x44, 0x06, 0x00, 0x21, 2, 3, 4, 0, 0xF7},
       std::nullopt,
       std::nullopt},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(MMCCodec::decode(r.message, r.hint), r.expected) << r.name;
  }
  // Command bytes without an action decode to nothing. 0x44 is not in the list, as Locate has its
  // own, longer form.
  for (const std::uint8_t c : {0x00, 0x04, 0x05, 0x08, 0x0A, 0x0F, 0x40, 0x43, 0x45, 0x7F}) {
    EXPECT_EQ(MMCCodec::decode(Bytes{0xF0, 0x7F, 0x7F, 0x06, c, 0xF7}, std::nullopt), std::nullopt)
        << int(c);
  }
}

// Every frame of a day at every rate: Locate encoded at a rate decodes to the
// same target at that rate when the bridge is configured for it.
TEST(MMCCodec, LocateRoundTripsOverADay) {
  for (const CWTimebase& tb : kAllRates) {
    const std::int64_t day = framesPerDay(tb);
    for (std::int64_t n = 0; n < day; n += kDayStride) {
      const CWTimecode tc = CWTimecodeMath::frameNumberToTc(n, tb);
      // Stays within 0 to 99; from 100 up the encoder would cap the value and the round trip would
      // fail. The stride of 37 shares no factor with 100, so every subframes value still comes up.
      const auto subframes = static_cast<std::uint8_t>(n % 100);
      const Bytes message = MMCCodec::locateMessage(tc, tb, subframes, 0x7F);
      // The hint is needed for 23.976 and 29.97 non-drop, which would otherwise come back as 24
      // and 30.
      ASSERT_EQ(MMCCodec::decode(message, tb), locate(tc, tb, subframes)) << tc.description();
    }
  }
}

TEST(MMCCodec, JsonForm) {
  // A command without a target has no timecode, timebase or subframes keys at all, not even null
  // ones.
  EXPECT_EQ(toJson(command(MMCAction::recordExit, 5)),
            json::Json::parse(R"({"deviceID": 5, "action": "recordExit"})"));
  EXPECT_EQ(toJson(locate({1, 2, 3, 4}, TB::fps25, 7)), json::Json::parse(R"({
    "deviceID": 127, "action": "locate",
    "timecode": {"hours": 1, "minutes": 2, "seconds": 3, "frames": 4},
    "timebase": {"numerator": 25, "denominator": 1, "nominal": 25, "dropFrame": false},
    "subframes": 7})"));
}

TEST(MMCByteStreamParser, Streams) {
  const Bytes cutLocate = {0xF0, 0x7F, 0x7F, 0x06, 0x44, 0x06, 0x01};
  const Bytes stop = {0xF0, 0x7F, 0x7F, 0x06, 0x01, 0xF7};
  struct Row {
    const char* name;
    std::vector<Bytes> packets;
    Commands expected;
    bool wholeEvents = false;  // each packet one event
  };
  // The first row and the Stop cut at the end of an event feed the same packets; only wholeEvents
  // makes one give a Stop and the other nothing. In the channel status row all the bytes of a Stop
  // but the 0xF7 come before 0x90, yet the later 0xF7 must not complete it. The loose 0x06 0x01 in
  // the foreign-message row looks like part of a Stop but follows no 0xF0.
  const Row rows[] = {
      {"split across packets",
       {{0xF0, 0x7F, 0x7F, 0x06}, {0x01, 0xF7}},
       {command(MMCAction::stop)}},
      {"quarter frame, then two commands",
       {{0xF1, 0x20, 0xF0, 0x7F, 0x7F, 0x06, 0x02, 0xF7, 0xF0, 0x7F, 0x7F, 0x06, 0x09, 0xF7}},
       {command(MMCAction::play), command(MMCAction::pause)}},
      {"timing clock outside messages",
       {{0xF8, 0xF0, 0x7F, 0x7F, 0x06, 0x01, 0xF7, 0xFE}, {0xFA, 0xFC}},
       {command(MMCAction::stop)}},
      {"locate",
       {MMCCodec::locateMessage({1, 2, 3, 4}, TB::fps25, 0, 0x7F)},
       {locate({1, 2, 3, 4}, TB::fps25)}},
      {"full frame and foreign messages are ignored",
       {{0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x2A, 0, 0, 0, 0xF7, 0x90, 0x40, 0x7F, 0xF7, 0x06, 0x01},
        {0xF0, 0x43, 0x10, 0xF7, 0xF0, 0x7F, 0x7F, 0x06, 0x07, 0xF7}},
       {command(MMCAction::recordExit)}},
      // As in MIDI 1.0, real-time bytes are passed over and any other status
      // byte ends a system-exclusive message; where each packet is one event,
      // its end ends one too. A message cut short must not swallow the
      // commands after it.
      {"cut-short Locate, then quarter frames and a Play",
       {cutLocate + Bytes{0xF1, 0x20, 0xF1, 0x30, 0xF0, 0x7F, 0x7F, 0x06, 0x02, 0xF7}},
       {command(MMCAction::play)}},
      {"real-time bytes inside a message",
       {{0xF0, 0x7F, 0x7F, 0xF8, 0x06, 0xFE, 0x01, 0xFF, 0xF7}},
       {command(MMCAction::stop)}},
      {"real-time bytes inside a Locate",
       {{0xF0, 0x7F, 0x7F, 0x06, 0x44, 0x06, 0xF8, 0x01, 0x21, 0x02, 0x03, 0xF8, 0x04, 0x00, 0xF7}},
       {locate({1, 2, 3, 4}, TB::fps25)}},
      {"0xF0 inside a message starts a new one", {cutLocate + stop}, {command(MMCAction::stop)}},
      {"a channel status inside spoils the message",
       {{0xF0, 0x7F, 0x7F, 0x06, 0x01, 0x90, 0xF7}},
       {}},
      {"a cut-short message leaves the one after it whole",
       {cutLocate + Bytes{0xB0, 0x07, 0x64} + stop},
       {command(MMCAction::stop)}},
      {"a Stop cut at the end of an event", {{0xF0, 0x7F, 0x7F, 0x06}, {0x01, 0xF7}}, {}, true},
      {"an event's end, then a whole message", {cutLocate, stop}, {command(MMCAction::stop)}, true},
      {"whole events in a row",
       {stop, {0xF1, 0x20}, {0xF8}, {0xF0, 0x7F, 0x7F, 0x06, 0x09, 0xF7}},
       {command(MMCAction::stop), command(MMCAction::pause)},
       true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(feedAll(r.packets, std::nullopt, r.wholeEvents), r.expected) << r.name;
  }
}

TEST(MMCByteStreamParser, IdleAfterEachMessage) {
  MMCByteStreamParser parser;
  parser.feed(Bytes{0xF0, 0x7F, 0x7F, 0xF8, 0x06, 0x01, 0xF7}, std::nullopt);
  // sysex holds a value only while a message is open, and its bytes include the 0xF0 that opened
  // it.
  EXPECT_FALSE(parser.sysex);
  parser.feed(Bytes{0xF0, 0x7F}, std::nullopt);
  EXPECT_EQ(parser.sysex, (Bytes{0xF0, 0x7F}));
}

TEST(MMCByteStreamParser, HintOfThePacketWithTheFinalF7) {
  const Bytes message = MMCCodec::locateMessage({1, 0, 0, 0}, TB::fps24, 0, 0x7F);
  MMCByteStreamParser parser;
  // Twelve of the thirteen bytes, all but the 0xF7. The rate code is already in, but no timebase
  // is chosen yet, so the 25 fps hint has no effect.
  EXPECT_TRUE(parser.feed(std::span(message).first(12), TB::fps25).empty());
  EXPECT_EQ(parser.feed(std::span(message).subspan(12), TB::fps23976),
            Commands{locate({1, 0, 0, 0}, TB::fps23976)});
}

TEST(MMCByteStreamParser, UnterminatedMessageIsDroppedAtTheBound) {
  MMCByteStreamParser parser;
  // Only the first byte is replaced, so no 0xF7 ever comes and the bound alone can end the
  // message.
  Bytes junk(3000, 0x22);
  junk.front() = 0xF0;
  EXPECT_TRUE(parser.feed(std::span(junk).first(1024), std::nullopt).empty());
  ASSERT_TRUE(parser.sysex);
  EXPECT_EQ(parser.sysex->size(), 1024u);
  // Real-time bytes are no part of it and bring the bound no nearer.
  EXPECT_TRUE(parser.feed(Bytes(100, 0xF8), std::nullopt).empty());
  EXPECT_EQ(parser.sysex->size(), 1024u);
  EXPECT_TRUE(parser.feed(std::span(junk).subspan(1024, 1), std::nullopt).empty());
  EXPECT_FALSE(parser.sysex);
  // The rest of the over-long message is loose bytes; its F7 ends nothing.
  EXPECT_TRUE(parser.feed(std::span(junk).subspan(1025), std::nullopt).empty());
  // Had the parser still been collecting, this 0xF7 would close a message; here it finds none
  // open.
  EXPECT_TRUE(parser.feed(Bytes{0x01, 0xF7}, std::nullopt).empty());
  EXPECT_FALSE(parser.sysex);
  EXPECT_EQ(parser.feed(Bytes{0xF0, 0x7F, 0x7F, 0x06, 0x01, 0xF7}, std::nullopt),
            Commands{command(MMCAction::stop)});
}

TEST(MMCByteStreamParser, SplittingTheStreamChangesNothing) {
  Bytes stream = {0xF1, 0x20, 0xF0, 0x7F, 0x7F, 0x06, 0x02, 0xF7, 0xF8, 0x90, 0x40, 0x7F};
  const Bytes loc = MMCCodec::locateMessage({10, 0, 0, 0}, TB::fps2997DF, 0, 0x7F);
  stream.insert(stream.end(), loc.begin(), loc.end());
  // A Stop with 0xF8 inside, a Pause for device 1, then the first four bytes of a message that
  // never ends and so adds no command.
  for (std::uint8_t b : {0xF0, 0x7F, 0x7F, 0xF8, 0x06, 0x01, 0xF7, 0xF0, 0x7F, 0x01, 0x06, 0x09,
                         0xF7, 0xF0, 0x7F, 0x7F, 0x06}) {
    stream.push_back(b);
  }
  // The exact list is asserted first, as the comparisons below show only that a split changes
  // nothing, not that the commands are right.
  const Commands reference = feedAll({stream});
  ASSERT_EQ(reference, (Commands{command(MMCAction::play), locate({10, 0, 0, 0}, TB::fps2997DF),
                                 command(MMCAction::stop), command(MMCAction::pause, 1)}));
  // Runs up to and including the full size, so the first and the last cut each leave one packet
  // empty.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    EXPECT_EQ(feedAll({Bytes(stream.begin(), stream.begin() + cut),
                       Bytes(stream.begin() + cut, stream.end())}),
              reference)
        << "cut at " << cut;
  }
  std::vector<Bytes> single;
  for (std::uint8_t x : stream) single.push_back({x});
  EXPECT_EQ(feedAll(single), reference);
}

}  // namespace
}  // namespace cuewright
