/*
 * Checks timecode text, field validation, timebases and the JSON form of both types. Parsing is
 * driven by a table whose rows each name a text, a timebase and the expected error, and one
 * parameterized test runs once per row. The remaining tests compare fixed values, including the
 * order in which validation reports errors. Timebases are checked both through the constructor,
 * which stops the program on a broken invariant, and through JSON, which does not apply those
 * invariants.
 */
#include <gtest/gtest.h>

#include "timecode/CWTimecode.h"
#include "timecode/TimecodeJson.h"

namespace cuewright {
namespace {

struct ParseCase {
  const char* text;
  CWTimebase timebase;
  std::optional<TimecodeError> error;  // nothing: parses
};

// Test listings show the text with anything unprintable as '_'.
void PrintTo(const ParseCase& c, std::ostream* os) {
  // Goes byte by byte, so a character of several bytes prints several underscores: U+00A0 is two
  // bytes in UTF-8 and gives "__". The byte is unsigned so that values above 0x7F do not turn
  // negative in the comparisons.
  for (const unsigned char ch : std::string_view(c.text)) {
    *os << (ch > 0x20 && ch < 0x7F && ch != '"' && ch != '\\' ? static_cast<char>(ch) : '_');
  }
}

// Needs no state of its own; it ties the rows to the test below.
class ParseTable : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, ParsesOrReportsTheRightError) {
  const auto& c = GetParam();
  const auto result = CWTimecode::parse(c.text, c.timebase);
  if (c.error) {
    // Stops here on an unexpected success, because the next line reads an error that only a failed
    // result holds.
    ASSERT_FALSE(result.hasValue()) << c.text;
    EXPECT_EQ(result.error(), *c.error) << c.text;
  } else {
    EXPECT_TRUE(result.hasValue()) << c.text;
  }
}

using TB = CWTimebase;
constexpr auto kFormat = TimecodeError::invalidFormat;
constexpr auto kRange = TimecodeError::outOfRange;
constexpr auto kDrop = TimecodeError::invalidDropFrameNumber;

// Hours may have one digit or as many as four, but not five, and the frame field needs two. Range
// depends on the timebase: frame 24 is the last at 25 fps. At 29.97 drop-frame, frames 00 and 01
// are missing only in second 0 of minutes not divisible by ten, so 00:01:01;00 and 00:10:00;00
// parse. The "\xC2" literal is split because a hex escape would otherwise take in the digits after
// it.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseTable,
    testing::Values(
        ParseCase{"1:02:03:04", TB::fps25, {}}, ParseCase{"  1:02:03:04\t\n", TB::fps25, {}},
        ParseCase{"\u00A01:02:03:04\u3000", TB::fps25, {}},  // Unicode white space
        ParseCase{"10:00:00", TB::fps25, kFormat}, ParseCase{"10:00:00:0", TB::fps25, kFormat},
        ParseCase{"12345:00:00:00", TB::fps25, kFormat},
        ParseCase{"10.00.00.00", TB::fps25, kFormat}, ParseCase{"", TB::fps25, kFormat},
        ParseCase{"10:00:00:00x", TB::fps25, kFormat}, ParseCase{"10:00:00-00", TB::fps25, kFormat},
        // Arabic-Indic and full-width digits are not ASCII digits.
        ParseCase{"\u0661\u0660:00:00:00", TB::fps25, kFormat},
        ParseCase{"10:00:00:\uFF10\uFF10", TB::fps25, kFormat},
        ParseCase{"\xC2"
                  "10:00:00:00",
                  TB::fps25, kFormat},  // cut UTF-8 sequence
        ParseCase{"10:00:00:24", TB::fps25, {}}, ParseCase{"10:00:00:25", TB::fps25, kRange},
        ParseCase{"10:60:00:00", TB::fps25, kRange}, ParseCase{"10:00:60:00", TB::fps25, kRange},
        ParseCase{"99:00:00:00", TB::fps30, {}}, ParseCase{"9999:59:59:29", TB::fps30, {}},
        ParseCase{"10:00:00;00", TB::fps25, {}},  // the separator does not select drop-frame
        ParseCase{"00:01:00;00", TB::fps2997DF, kDrop},
        ParseCase{"00:01:00:00", TB::fps2997DF, kDrop},
        ParseCase{"00:01:00;01", TB::fps2997DF, kDrop}, ParseCase{"00:01:00;02", TB::fps2997DF, {}},
        ParseCase{"00:10:00;00", TB::fps2997DF, {}}, ParseCase{"00:00:00;00", TB::fps2997DF, {}},
        ParseCase{"00:01:01;00", TB::fps2997DF, {}},
        ParseCase{"00:01:00;30", TB::fps2997DF, kRange},
        ParseCase{"00:01:00;00", TB::fps2997NDF, {}}));

TEST(Timecode, ParseGivesTheFields) {
  const auto tc = CWTimecode::parse(" 1:02:03:04 ", CWTimebase::fps25);
  ASSERT_TRUE(tc.hasValue());
  EXPECT_EQ(*tc, (CWTimecode{1, 2, 3, 4}));
  // The text form pads the hour, so it need not match what was parsed.
  EXPECT_EQ(tc->description(), "01:02:03:04");
}

TEST(Timecode, TextForm) {
  const CWTimecode tc{1, 2, 3, 4};
  // The flag alone picks the last separator; no timebase is involved.
  EXPECT_EQ(tc.string(true), "01:02:03;04");
  EXPECT_EQ(tc.string(false), "01:02:03:04");
  // Two digits are a minimum width, so longer hours are not cut.
  EXPECT_EQ((CWTimecode{123, 4, 5, 6}).string(false), "123:04:05:06");
  // Formatting does not validate: a negative field is printed as it stands.
  EXPECT_EQ((CWTimecode{-1, 0, 0, 0}).description(), "-1:00:00:00");
}

TEST(Timecode, ValidationChecksRangeBeforeDropFrame) {
  EXPECT_EQ((CWTimecode{-1, 0, 0, 0}).validate(CWTimebase::fps25), TimecodeError::outOfRange);
  EXPECT_EQ((CWTimecode{0, 1, 0, 30}).validate(CWTimebase::fps2997DF), TimecodeError::outOfRange);
  // Frame -1 is also below 2, so a drop-frame check made first could report the wrong error.
  EXPECT_EQ((CWTimecode{0, 1, 0, -1}).validate(CWTimebase::fps2997DF), TimecodeError::outOfRange);
}

TEST(Timecode, ErrorTexts) {
  EXPECT_STREQ(description(TimecodeError::invalidFormat),
               "Timecode must be HH:MM:SS:FF or HH:MM:SS;FF.");
  EXPECT_STREQ(description(TimecodeError::outOfRange),
               "Timecode field is outside the selected timebase.");
  EXPECT_STREQ(description(TimecodeError::invalidDropFrameNumber),
               "29.97 DF skips ;00 and ;01 at non-tenth minutes.");
}

// Rate codes are coarser than timebases: 23.976 shares 0 with 24, and 29.97 non-drop shares 3 with
// 30. A code alone therefore cannot give back the timebase.
TEST(Timebase, NamedRatesAndRateCodes) {
  struct Row {
    CWTimebase tb;
    std::int64_t n, d, nominal;
    bool df;
    std::uint8_t code;
  };
  for (const Row& r :
       {Row{TB::fps23976, 24000, 1001, 24, false, 0}, Row{TB::fps24, 24, 1, 24, false, 0},
        Row{TB::fps25, 25, 1, 25, false, 1}, Row{TB::fps2997NDF, 30000, 1001, 30, false, 3},
        Row{TB::fps2997DF, 30000, 1001, 30, true, 2}, Row{TB::fps30, 30, 1, 30, false, 3}}) {
    EXPECT_EQ(r.tb, CWTimebase(r.n, r.d, r.nominal, r.df));
    EXPECT_EQ(r.tb, CWTimebase(r.n, r.d, std::nullopt, r.df));  // nominal computed
    EXPECT_EQ(r.tb.mtcRateCode(), r.code);
  }
}

TEST(Timebase, ComputedNominalAndEquality) {
  const CWTimebase film(24000, 1001, std::nullopt, false);
  // 24000 / 1001 is about 23.976, which rounds up to a nominal 24.
  EXPECT_EQ(film.nominal, 24);
  EXPECT_NEAR(film.fps(), 23.976, 0.001);
  const CWTimebase fifty(50, 1, std::nullopt, false);
  EXPECT_EQ(fifty.nominal, 50);
  // 50 fps gets code 0, the same as 24 fps.
  EXPECT_EQ(fifty.mtcRateCode(), 0);
  EXPECT_EQ(CWTimebase(30000, 1001, std::nullopt, true), TB::fps2997DF);
  EXPECT_NE(TB::fps2997NDF, TB::fps2997DF);
  EXPECT_NE(TB::fps2997NDF, TB::fps30);
  // Equality compares the fields, not the ratio: 48/2 is also 24 fps but is not reduced to 24/1.
  EXPECT_NE(CWTimebase(48, 2, std::nullopt, false), TB::fps24);
}

// Each statement runs in a child process, which must die with "invariant" in its error output. The
// rows break one rule each: a zero numerator, drop-frame at a true 30 fps, and drop-frame with a
// nominal other than 30.
TEST(TimebaseDeathTest, BrokenInvariantStopsTheProgram) {
  EXPECT_DEATH(CWTimebase(0, 1, 24, false), "invariant");
  EXPECT_DEATH(CWTimebase(30, 1, 30, true), "invariant");
  EXPECT_DEATH(CWTimebase(30000, 1001, 29, true), "invariant");
}

TEST(TimecodeJson, RoundTripsAndIsStrict) {
  EXPECT_EQ(timebaseFromJson(toJson(TB::fps2997DF)), TB::fps2997DF);
  EXPECT_EQ(timecodeFromJson(toJson(CWTimecode{1, 2, 3, 4})), (CWTimecode{1, 2, 3, 4}));
  // Values are taken as they stand, invariants or not.
  EXPECT_EQ(timebaseFromJson(json::Json::parse(
                R"({"numerator":0,"denominator":1,"nominal":7,"dropFrame":true})")),
            CWTimebase::unchecked(0, 1, 7, true));
  // In turn: a missing field, a fractional nominal, a number for a boolean, a boolean for a
  // number, and an array in place of an object. No type is converted and no default filled in.
  for (const char* bad : {R"({"numerator":30,"denominator":1,"nominal":30})",
                          R"({"numerator":30,"denominator":1,"nominal":29.97,"dropFrame":false})",
                          R"({"numerator":30,"denominator":1,"nominal":30,"dropFrame":1})",
                          R"({"numerator":true,"denominator":1,"nominal":30,"dropFrame":false})",
                          R"([30,1,30,false])"}) {
    EXPECT_FALSE(timebaseFromJson(json::Json::parse(bad))) << bad;
  }
  // The frames field is missing, and it is not taken as 0.
  EXPECT_FALSE(timecodeFromJson(json::Json::parse(R"({"hours":1,"minutes":2,"seconds":3})")));
}

}  // namespace
}  // namespace cuewright
