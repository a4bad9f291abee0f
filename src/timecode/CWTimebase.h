#pragma once

#include <cstdint>
#include <optional>

namespace cuewright {

// A frame rate: numerator / denominator frames per second, `nominal` frames
// to a timecode second, and drop-frame counting (29.97 DF only).
struct CWTimebase {
  std::int64_t numerator = 24;
  std::int64_t denominator = 1;
  std::int64_t nominal = 24;
  bool dropFrame = false;

  // Computes an omitted nominal by rounding numerator / denominator, then
  // stops the program if the invariants do not hold: callers that build a
  // timebase from outside data check support first.
  CWTimebase(std::int64_t numerator, std::int64_t denominator, std::optional<std::int64_t> nominal,
             bool dropFrame);

  // The fields exactly as given, no invariant applied; for decoders that
  // must take values as they stand.
  static constexpr CWTimebase unchecked(std::int64_t numerator, std::int64_t denominator,
                                        std::int64_t nominal, bool dropFrame) {
    return CWTimebase(Raw{}, numerator, denominator, nominal, dropFrame);
  }

  double fps() const;
  std::uint8_t mtcRateCode() const;

  static const CWTimebase fps23976;
  static const CWTimebase fps24;
  static const CWTimebase fps25;
  static const CWTimebase fps2997NDF;
  static const CWTimebase fps2997DF;
  static const CWTimebase fps30;

  friend bool operator==(const CWTimebase&, const CWTimebase&) = default;

 private:
  struct Raw {};
  constexpr CWTimebase(Raw, std::int64_t n, std::int64_t d, std::int64_t nom, bool df)
      : numerator(n), denominator(d), nominal(nom), dropFrame(df) {}
};

inline constexpr CWTimebase CWTimebase::fps23976 = CWTimebase::unchecked(24000, 1001, 24, false);
inline constexpr CWTimebase CWTimebase::fps24 = CWTimebase::unchecked(24, 1, 24, false);
inline constexpr CWTimebase CWTimebase::fps25 = CWTimebase::unchecked(25, 1, 25, false);
inline constexpr CWTimebase CWTimebase::fps2997NDF = CWTimebase::unchecked(30000, 1001, 30, false);
inline constexpr CWTimebase CWTimebase::fps2997DF = CWTimebase::unchecked(30000, 1001, 30, true);
inline constexpr CWTimebase CWTimebase::fps30 = CWTimebase::unchecked(30, 1, 30, false);

// numerator / denominator in double precision, rounded half away from zero.
std::int64_t roundedNominal(std::int64_t numerator, std::int64_t denominator);

}  // namespace cuewright
