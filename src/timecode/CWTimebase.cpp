/*
 * Builds a checked frame rate and derives its real speed and its rate code. The checking
 * constructor first settles the nominal rate, then aborts on a rate that is not positive, or on
 * drop-frame with anything but 30000/1001 and nominal 30.
 */
#include "timecode/CWTimebase.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace cuewright {

// 24000/1001 is about 23.976 and gives 24; 30000/1001 is about 29.97 and gives 30.
std::int64_t roundedNominal(std::int64_t numerator, std::int64_t denominator) {
  // std::round rounds halves away from zero.
  return static_cast<std::int64_t>(
      std::round(static_cast<double>(numerator) / static_cast<double>(denominator)));
}

CWTimebase::CWTimebase(std::int64_t numerator, std::int64_t denominator,
                       std::optional<std::int64_t> nominal, bool dropFrame)
    : numerator(numerator),
      denominator(denominator),
      nominal(nominal ? *nominal : roundedNominal(numerator, denominator)),
      dropFrame(dropFrame) {
  const bool positive = numerator > 0 && denominator > 0;
  const bool dropFrameAt2997 =
      !dropFrame || (numerator == 30000 && denominator == 1001 && this->nominal == 30);
  if (!positive || !dropFrameAt2997) {
    // A programming error, not an input error: stop even in release builds.
    std::fprintf(stderr, "CWTimebase invariant broken: %lld/%lld nominal %lld dropFrame %d\n",
                 static_cast<long long>(numerator), static_cast<long long>(denominator),
                 static_cast<long long>(this->nominal), dropFrame ? 1 : 0);
    std::abort();
  }
}

double CWTimebase::fps() const {
  return static_cast<double>(numerator) / static_cast<double>(denominator);
}

// Chosen by nominal, so 30000/1001 and 30/1 without drop-frame both give 3. Any nominal other than
// 25 or 30 gives 0.
std::uint8_t CWTimebase::mtcRateCode() const {
  if (nominal == 30) return dropFrame ? 2 : 3;
  if (nominal == 25) return 1;
  return 0;
}

}  // namespace cuewright
