/*
 * Checks the conversion between timecodes and frame numbers, and the adding of frames, at six
 * rates. A table of fixed pairs is tested in both directions, then single cases cover clamping at
 * zero, skipped drop-frame numbers and invalid fields. The last test walks through a whole day at
 * each rate. It only compares the functions with one another, so the table is what pins the
 * absolute values.
 */
#include <gtest/gtest.h>

#include "timecode/CWTimecodeMath.h"

namespace cuewright {
namespace {

using TB = CWTimebase;
namespace M = CWTimecodeMath;

const CWTimebase kAllRates[] = {TB::fps23976,   TB::fps24,     TB::fps25,
                                TB::fps2997NDF, TB::fps2997DF, TB::fps30};

TEST(TimecodeMath, ReferenceValues) {
  struct Row {
    CWTimebase tb;
    CWTimecode tc;
    std::int64_t frame;
  };
  // Drop-frame skips two numbers each minute except every tenth. Ten minutes are 10 * 1800 - 9 * 2
  // = 17982 frames, an hour is 6 * 17982 = 107892 and a day 24 * 107892 = 2589408.
  for (const Row& r :
       {Row{TB::fps25, {1, 0, 0, 0}, 90000}, Row{TB::fps24, {24, 0, 0, 0}, 2073600},
        Row{TB::fps25, {24, 0, 0, 0}, 2160000}, Row{TB::fps30, {24, 0, 0, 0}, 2592000},
        Row{TB::fps2997NDF, {24, 0, 0, 0}, 2592000}, Row{TB::fps2997DF, {0, 0, 59, 29}, 1799},
        Row{TB::fps2997DF, {0, 1, 0, 2}, 1800}, Row{TB::fps2997DF, {0, 10, 0, 0}, 17982},
        Row{TB::fps2997DF, {1, 0, 0, 0}, 107892}, Row{TB::fps2997DF, {23, 59, 59, 29}, 2589407},
        Row{TB::fps2997DF, {24, 0, 0, 0}, 2589408}}) {
    const auto n = M::tcToFrameNumber(r.tc, r.tb);
    ASSERT_TRUE(n.hasValue()) << r.tc.description();
    EXPECT_EQ(*n, r.frame) << r.tc.description();
    EXPECT_EQ(M::frameNumberToTc(r.frame, r.tb), r.tc) << r.frame;
  }
}

TEST(TimecodeMath, EdgeCases) {
  EXPECT_EQ(M::frameNumberToTc(-5, TB::fps2997DF), (CWTimecode{0, 0, 0, 0}));
  // 5 - 10 would be frame -5; the result stops at zero instead of wrapping to the day before.
  EXPECT_EQ(*M::addFrames(-10, {0, 0, 0, 5}, TB::fps25), (CWTimecode{0, 0, 0, 0}));
  EXPECT_EQ(*M::addFrames(1, {0, 0, 59, 29}, TB::fps2997DF), (CWTimecode{0, 1, 0, 2}));
  EXPECT_EQ(*M::addFrames(-1, {0, 1, 0, 2}, TB::fps2997DF), (CWTimecode{0, 0, 59, 29}));
  EXPECT_EQ(*M::addFrames(1, {0, 9, 59, 29}, TB::fps2997DF), (CWTimecode{0, 10, 0, 0}));
  // Hours run on past 23 rather than wrapping at midnight.
  EXPECT_EQ(*M::addFrames(1, {23, 59, 59, 24}, TB::fps25), (CWTimecode{24, 0, 0, 0}));
  EXPECT_EQ(M::tcToFrameNumber({0, 1, 0, 0}, TB::fps2997DF).error(),
            TimecodeError::invalidDropFrameNumber);
  EXPECT_EQ(*M::tcToFrameNumber({0, 1, 0, 0}, TB::fps2997NDF), 1800);
  EXPECT_EQ(M::tcToFrameNumber({0, 0, 0, 30}, TB::fps30).error(), TimecodeError::outOfRange);
  EXPECT_EQ(M::addFrames(1, {0, 0, 0, 30}, TB::fps30).error(), TimecodeError::outOfRange);
}

// Every frame of a day, at every rate: the conversion is a bijection between
// frame numbers and valid timecodes, and consecutive numbers count up by one.
TEST(TimecodeMath, EveryFrameOfADayRoundTrips) {
  for (const CWTimebase& tb : kAllRates) {
    const std::int64_t day = *M::tcToFrameNumber({24, 0, 0, 0}, tb);
    CWTimecode previous{};
    for (std::int64_t n = 0; n < day; ++n) {
      const CWTimecode tc = M::frameNumberToTc(n, tb);
      ASSERT_FALSE(tc.validate(tb)) << tc.description() << " at " << tb.nominal;
      ASSERT_EQ(*M::tcToFrameNumber(tc, tb), n) << tc.description();
      // Frame 0 has no predecessor to count up from.
      if (n > 0) {
        ASSERT_EQ(*M::addFrames(1, previous, tb), tc) << tc.description();
      }
      previous = tc;
    }
  }
}

}  // namespace
}  // namespace cuewright
