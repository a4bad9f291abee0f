/*
 * Checks the time code codec as pure functions: rate codes to timebases, positions to
 * quarter-frame and full-frame bytes, and full frames back to positions. Most cases sit in tables
 * whose rows are run through one call, with the row printed on failure. A timebase hint runs
 * through the decoding cases because two bits of rate code cannot name six timebases. The round
 * trip then joins encoder and decoder, so a change to the bit layout has to be made on both sides.
 */
#include <gtest/gtest.h>

#include "CodecTestSupport.h"

namespace cuewright {
namespace {

// The code picks the rate, and the hint only settles which close relative is meant. Code 0 with a
// 23.976 hint gives 23.976, but code 0 with a 25 hint stays at 24, since 25 has a code of its own.
// Codes 2 and 3 both yield to a 29.97 non-drop hint. In the last rows 0x05 & 3 is 1 and 0xFE & 3
// is 2.
TEST(MTCCodec, RateCodeToTimebase) {
  struct Row {
    std::uint8_t code;
    Hint hint;
    CWTimebase expected;
  };
  const Row rows[] = {
      {0, std::nullopt, TB::fps24},
      {0, TB::fps23976, TB::fps23976},
      {0, TB::fps24, TB::fps24},
      {0, TB::fps25, TB::fps24},
      {1, std::nullopt, TB::fps25},
      {1, TB::fps2997DF, TB::fps25},
      {1, TB::fps23976, TB::fps25},
      {2, std::nullopt, TB::fps2997DF},
      {2, TB::fps2997NDF, TB::fps2997NDF},  // a non-drop configuration stays non-drop
      {2, TB::fps2997DF, TB::fps2997DF},
      {2, TB::fps30, TB::fps2997DF},
      {2, TB::fps25, TB::fps2997DF},
      {3, std::nullopt, TB::fps30},
      {3, TB::fps2997NDF, TB::fps2997NDF},
      {3, TB::fps2997DF, TB::fps30},
      {3, TB::fps30, TB::fps30},
      {3, TB::fps24, TB::fps30},
      // Only the low two bits count.
      {0x05, std::nullopt, TB::fps25},
      {0xFE, std::nullopt, TB::fps2997DF},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(MTCCodec::timebase(r.code, r.hint), r.expected)
        << "code " << int(r.code) << " hint " << (r.hint ? r.hint->fps() : 0.0);
  }
}

// Each piece puts its index in the high nibble and four bits of the position in the low one, units
// before sixteens. Frame 29 is 0x1D, so piece 0 is 0x0D and piece 1 is 0x11. For hour 23, 0x17,
// piece 6 is 0x67, and piece 7 is 0x70 plus rate code 2 shifted left once plus the hour's fifth
// bit: 0x75.
TEST(MTCCodec, QuarterFrameData) {
  struct Row {
    CWTimecode tc;
    CWTimebase tb;
    std::array<std::uint8_t, 8> pieces;
  };
  const Row rows[] = {
      {{1, 2, 3, 4}, TB::fps25, {0x04, 0x10, 0x23, 0x30, 0x42, 0x50, 0x61, 0x72}},
      {{23, 59, 59, 29}, TB::fps2997DF, {0x0D, 0x11, 0x2B, 0x33, 0x4B, 0x53, 0x67, 0x75}},
      // Hours 16-31 carry their fifth bit in piece 7, beside the rate bits.
      {{31, 0, 0, 0}, TB::fps30, {0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x6F, 0x77}},
  };
  for (const Row& r : rows) {
    for (int piece = 0; piece < 8; ++piece) {
      EXPECT_EQ(MTCCodec::quarterFrameData(piece, r.tc, r.tb), r.pieces[piece])
          << r.tc.description() << " piece " << piece;
      // The message is the same data byte behind the quarter-frame status 0xF1, so both functions
      // must agree for each piece.
      EXPECT_EQ(MTCCodec::quarterFrameMessage(piece, r.tc, r.tb),
                (std::array<std::uint8_t, 2>{0xF1, r.pieces[piece]}));
    }
  }
}

// Hour 10 fits in four bits, which leaves the low bit of piece 7 clear and shows the rate alone.
// Non-drop 29.97 is sent with code 3, like 30, giving 0x70 + (3 << 1) = 0x76, while drop-frame has
// code 2 and gives 0x74.
TEST(MTCCodec, PieceSevenRateBits) {
  const CWTimecode tc{10, 0, 0, 0};
  const std::pair<CWTimebase, std::uint8_t> rows[] = {
      {TB::fps23976, 0x70},   {TB::fps24, 0x70},     {TB::fps25, 0x72},
      {TB::fps2997NDF, 0x76}, {TB::fps2997DF, 0x74}, {TB::fps30, 0x76},
  };
  for (const auto& [tb, expected] : rows) {
    EXPECT_EQ(MTCCodec::quarterFrameData(7, tc, tb), expected) << tb.fps();
  }
}

// Byte 5 packs the rate code above five bits of hours: at 25 fps, hour 10 is (1 << 5) | 0x0A =
// 0x2A. The rates 23.976 and 24 share code 0, so 23.976 leaves 0x0A.
TEST(MTCCodec, FullFrameMessage) {
  EXPECT_EQ(MTCCodec::fullFrameMessage({10, 0, 0, 0}, TB::fps25, 0x7F),
            (std::array<std::uint8_t, 10>{0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x2A, 0, 0, 0, 0xF7}));
  EXPECT_EQ(MTCCodec::fullFrameMessage({10, 0, 0, 0}, TB::fps2997DF, 0x7F)[5], 0x4A);
  EXPECT_EQ(MTCCodec::fullFrameMessage({10, 0, 0, 0}, TB::fps2997NDF, 0x7F)[5], 0x6A);
  EXPECT_EQ(MTCCodec::fullFrameMessage({10, 0, 0, 0}, TB::fps23976, 0x7F)[5], 0x0A);
  // The device ID is cut to seven bits, as a data byte inside a system-exclusive message must stay
  // below 0x80: 0x85 becomes 0x05.
  EXPECT_EQ(MTCCodec::fullFrameMessage({1, 2, 3, 4}, TB::fps30, 0x85),
            (std::array<std::uint8_t, 10>{0xF0, 0x7F, 0x05, 0x01, 0x01, 0x61, 2, 3, 4, 0xF7}));
  // Hours keep five bits and never reach the rate bits.
  EXPECT_EQ(MTCCodec::fullFrameMessage({31, 0, 0, 0}, TB::fps24, 0x7F)[5], 0x1F);
  // Hour 33 is 0x21; without the mask its sixth bit would land in the rate field and read as 25
  // fps. Masked with 0x1F it leaves 1.
  EXPECT_EQ(MTCCodec::fullFrameMessage({33, 0, 0, 0}, TB::fps24, 0x7F)[5], 0x01);
}

// A decoded position holds the timebase chosen with the hint and also the raw rate code, so code 3
// with a non-drop hint still reports 3. Rejected input gives nullopt, never a corrected position.
// Frame limits follow the resolved rate: 24 is the last frame at 25 fps but out of range at
// 23.976. Hours may run to 31, since five bits can carry them: 0x39 is code 1 and hour 25.
TEST(MTCCodec, DecodeFullFrame) {
  struct Row {
    const char* name;
    Bytes message;
    Hint hint;
    std::optional<MTCDecodedPosition> expected;
  };
  const Bytes tenHours25 = {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x2A, 0, 0, 0, 0xF7};
  const Bytes tenHours24 = {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x0A, 0, 0, 0, 0xF7};
  const Row rows[] = {
      {"25 fps", tenHours25, std::nullopt, fullFramePosition({10, 0, 0, 0}, TB::fps25, 1)},
      {"25 fps, any hint", tenHours25, TB::fps2997DF,
       fullFramePosition({10, 0, 0, 0}, TB::fps25, 1)},
      {"code 0, no hint", tenHours24, std::nullopt, fullFramePosition({10, 0, 0, 0}, TB::fps24, 0)},
      {"code 0, hint 23.976", tenHours24, TB::fps23976,
       fullFramePosition({10, 0, 0, 0}, TB::fps23976, 0)},
      {"code 0, hint 25", tenHours24, TB::fps25, fullFramePosition({10, 0, 0, 0}, TB::fps24, 0)},
      {"code 2, hint 29.97 NDF",
       {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x4A, 0, 0, 0, 0xF7},
       TB::fps2997NDF,
       fullFramePosition({10, 0, 0, 0}, TB::fps2997NDF, 2)},
      {"code 2, hint 30",
       {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x4A, 0, 0, 0, 0xF7},
       TB::fps30,
       fullFramePosition({10, 0, 0, 0}, TB::fps2997DF, 2)},
      {"code 2, no hint",
       {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x4A, 0, 0, 0, 0xF7},
       std::nullopt,
       fullFramePosition({10, 0, 0, 0}, TB::fps2997DF, 2)},
      {"code 3, hint 29.97 DF",
       {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x6A, 0, 0, 0, 0xF7},
       TB::fps2997DF,
       fullFramePosition({10, 0, 0, 0}, TB::fps30, 3)},
      {"code 3, hint 29.97 NDF",
       {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x6A, 0, 0, 0, 0xF7},
       TB::fps2997NDF,
       fullFramePosition({10, 0, 0, 0}, TB::fps2997NDF, 3)},
      {"device 0x05",
       {0xF0, 0x7F, 0x05, 0x01, 0x01, 0x2A, 0, 0, 0, 0xF7},
       std::nullopt,
       fullFramePosition({10, 0, 0, 0}, TB::fps25, 1)},
      {"hours 25 are not wrapped",
       {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x39, 0x3B, 0x3B, 0x18, 0xF7},
       std::nullopt,
       fullFramePosition({25, 59, 59, 24}, TB::fps25, 1)},
      {"hours 31 at code 3",
       {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x7F, 0, 0, 29, 0xF7},
       std::nullopt,
       fullFramePosition({31, 0, 0, 29}, TB::fps30, 3)},
      {"dropped number 00:01:00;00",
       {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x40, 0x01, 0, 0, 0xF7},
       std::nullopt,
       std::nullopt},
      {"00:01:00;02 exists",
       {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x40, 0x01, 0, 2, 0xF7},
       std::nullopt,
       fullFramePosition({0, 1, 0, 2}, TB::fps2997DF, 2)},
      {"minutes 60",
       {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x2A, 0x3C, 0, 0, 0xF7},
       std::nullopt,
       std::nullopt},
      {"seconds 60",
       {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x2A, 0, 0x3C, 0, 0xF7},
       std::nullopt,
       std::nullopt},
      {"frame 25 at 25",
       {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x2A, 0, 0, 25, 0xF7},
       std::nullopt,
       std::nullopt},
      {"frame 24 at 24",
       {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x0A, 0, 0, 24, 0xF7},
       TB::fps23976,
       std::nullopt},
      {"user bits",
       {0xF0, 0x7F, 0x7F, 0x01, 0x02, 0x2A, 0, 0, 0, 0xF7},
       std::nullopt,
       std::nullopt},
      {"non-real-time",
       {0xF0, 0x7E, 0x7F, 0x01, 0x01, 0x2A, 0, 0, 0, 0xF7},
       std::nullopt,
       std::nullopt},
      {"not time code",
       {0xF0, 0x7F, 0x7F, 0x06, 0x01, 0x2A, 0, 0, 0, 0xF7},
       std::nullopt,
       std::nullopt},
      {"nine bytes", {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x2A, 0, 0, 0xF7}, std::nullopt, std::nullopt},
      {"no F7 at index 9",
       {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x2A, 0, 0, 0, 0, 0xF7},
       std::nullopt,
       std::nullopt},
      {"no F0", {0xF1, 0x7F, 0x7F, 0x01, 0x01, 0x2A, 0, 0, 0, 0xF7}, std::nullopt, std::nullopt},
      {"empty", {}, std::nullopt, std::nullopt},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(MTCCodec::decodeFullFrame(r.message, r.hint), r.expected) << r.name;
  }
}

// Encoding then decoding a full frame at its own rate gives the position back,
// for every frame of a day at every rate.
TEST(MTCCodec, FullFrameRoundTripsOverADay) {
  for (const CWTimebase& tb : kAllRates) {
    const std::int64_t day = framesPerDay(tb);
    for (std::int64_t n = 0; n < day; n += kDayStride) {
      const CWTimecode tc = CWTimecodeMath::frameNumberToTc(n, tb);
      const auto message = MTCCodec::fullFrameMessage(tc, tb, 0x7F);
      // Passing the encoding rate as the hint is what makes the trip exact: without it 23.976
      // would come back as 24, and non-drop 29.97 as 30.
      const auto decoded = MTCCodec::decodeFullFrame(message, tb);
      // ASSERT ends the test at the first mismatch, which keeps one broken rate from printing a
      // failure for each remaining position.
      ASSERT_EQ(decoded, fullFramePosition(tc, tb, tb.mtcRateCode())) << tc.description();
    }
  }
}

TEST(MTCCodec, JsonForm) {
  EXPECT_STREQ(toString(MTCDirection::unknown), "unknown");
  EXPECT_STREQ(toString(MTCDirection::forward), "forward");
  EXPECT_STREQ(toString(MTCDirection::reverse), "reverse");
  const MTCDecodedPosition p{
      {1, 2, 3, 4}, TB::fps2997DF, 2, MTCDirection::reverse, kMTCSourceQuarterFrame};
  // Both sides are compared as parsed values, so spacing in the literal does not count. The
  // direction is written with the same word toString gives.
  EXPECT_EQ(toJson(p), json::Json::parse(R"({
    "timecode": {"hours": 1, "minutes": 2, "seconds": 3, "frames": 4},
    "timebase": {"numerator": 30000, "denominator": 1001, "nominal": 30, "dropFrame": true},
    "rateCode": 2, "direction": "reverse", "source": "quarter-frame"})"));
}

}  // namespace
}  // namespace cuewright
