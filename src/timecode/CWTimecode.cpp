/*
 * Reads, writes and checks timecode text. parse first has a scanner judge the form alone, then
 * validate holds the fields against a timebase, so malformed text and an impossible value give
 * different errors. The scanner keeps one position that only moves forward, and each step starts
 * where the last one stopped, so match reads like the pattern from left to right.
 */
#include "timecode/CWTimecode.h"

#include <cinttypes>
#include <cstdio>

namespace cuewright {

const char* description(TimecodeError error) {
  switch (error) {
    case TimecodeError::invalidFormat:
      return "Timecode must be HH:MM:SS:FF or HH:MM:SS;FF.";
    case TimecodeError::outOfRange:
      return "Timecode field is outside the selected timebase.";
    case TimecodeError::invalidDropFrameNumber:
      return "29.97 DF skips ;00 and ;01 at non-tenth minutes.";
  }
  return "";
}

std::string CWTimecode::string(bool dropFrame) const {
  // Room for the widest case: four 64-bit values of up to 20 characters, three separators and the
  // terminator come to 84.
  char text[96];
  std::snprintf(text, sizeof text, "%02" PRId64 ":%02" PRId64 ":%02" PRId64 "%c%02" PRId64, hours,
                minutes, seconds, dropFrame ? ';' : ':', frames);
  return text;
}

namespace {

// The text must match ^\s*(\d{1,4}):(\d{2}):(\d{2})([:;])(\d{2})\s*$ where
// \s is Unicode white space and \d is an ASCII digit only: other scripts'
// digits would otherwise turn into a wrong value.
class PatternScanner {
 public:
  explicit PatternScanner(std::string_view text) : text_(text) {}

  std::optional<CWTimecode> match() {
    skipWhiteSpace();
    CWTimecode tc;
    // The last separator may be either sign whatever the timebase. It is not stored, so drop-frame
    // counting depends on the timebase alone.
    if (!digits(1, 4, tc.hours) || !literal(':') || !digits(2, 2, tc.minutes) || !literal(':') ||
        !digits(2, 2, tc.seconds) || !(literal(':') || literal(';')) || !digits(2, 2, tc.frames)) {
      return std::nullopt;
    }
    skipWhiteSpace();
    // Leftover text fails here: in 01:02:03:045 the frames take 04 and the 5 remains.
    if (pos_ != text_.size()) return std::nullopt;
    return tc;
  }

 private:
  bool literal(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Takes as many digits as it can up to most. The callers ask for four at the most, so out cannot
  // overflow.
  bool digits(int least, int most, std::int64_t& out) {
    int count = 0;
    out = 0;
    while (count < most && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      out = out * 10 + (text_[pos_] - '0');
      ++pos_;
      ++count;
    }
    return count >= least;
  }

  void skipWhiteSpace() {
    while (pos_ < text_.size()) {
      std::size_t length = 0;
      const std::uint32_t cp = decodeAt(pos_, length);
      // Bytes that do not decode stop the skipping without an error; the next digit or the end
      // check then refuses them.
      if (length == 0 || !isWhiteSpace(cp)) return;
      pos_ += length;
    }
  }

  // One UTF-8 code point; length 0 when the bytes are not valid UTF-8.
  std::uint32_t decodeAt(std::size_t at, std::size_t& length) const {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text_[i]); };
    const unsigned char lead = byte(at);
    length = 0;
    if (lead < 0x80) {
      length = 1;
      return lead;
    }
    std::size_t extra;
    std::uint32_t cp;
    std::uint32_t least;
    if ((lead & 0xE0) == 0xC0) {
      extra = 1, cp = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, cp = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, cp = lead & 0x07, least = 0x10000;
    } else {
      return 0;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (at + extra >= text_.size()) return 0;
    for (std::size_t i = 1; i <= extra; ++i) {
      if ((byte(at + i) & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (byte(at + i) & 0x3F);
    }
    // least refuses overlong forms: the bytes C0 A0 would decode to 0x20, a space, but two bytes
    // must encode at least 0x80.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    length = extra + 1;
    return cp;
  }

  // The Unicode White_Space property.
  static bool isWhiteSpace(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

Expected<CWTimecode, TimecodeError> CWTimecode::parse(std::string_view text,
                                                      const CWTimebase& timebase) {
  const auto tc = PatternScanner(text).match();
  if (!tc) return TimecodeError::invalidFormat;
  if (const auto error = tc->validate(timebase)) return *error;
  return *tc;
}

std::optional<TimecodeError> CWTimecode::validate(const CWTimebase& timebase) const {
  const bool inRange = hours >= 0 && minutes >= 0 && minutes <= 59 && seconds >= 0 &&
                       seconds <= 59 && frames >= 0 && frames < timebase.nominal;
  if (!inRange) return TimecodeError::outOfRange;
  // At 29.97 DF, 01:10:00;00 passes because 10 is a tenth minute, and 01:11:00;00 does not.
  // 01:11:00;02 and 01:11:01;00 both pass.
  if (timebase.dropFrame && seconds == 0 && minutes % 10 != 0 && frames < 2) {
    return TimecodeError::invalidDropFrameNumber;
  }
  return std::nullopt;
}

}  // namespace cuewright
