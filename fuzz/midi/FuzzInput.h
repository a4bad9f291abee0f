#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>

#include "timecode/CWTimebase.h"

namespace cuewright::fuzz {

// Stops the run with a message libFuzzer keeps next to the crashing input.
#define CUEWRIGHT_FUZZ_CHECK(condition)                                                  \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

// The input as a run of packets: each begins with a control byte whose low
// three bits pick the hint (none, or one of the six rates) and whose upper
// five bits give the packet's length, cut short at the end of the input.
struct Packet {
  std::optional<CWTimebase> hint;
  std::span<const std::uint8_t> bytes;
};

class PacketReader {
 public:
  PacketReader(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  std::optional<Packet> next() {
    if (rest_.empty()) return std::nullopt;
    const std::uint8_t control = rest_[0];
    rest_ = rest_.subspan(1);
    const std::size_t length = std::min<std::size_t>(control >> 3, rest_.size());
    Packet packet{hintOf(control & 0x07), rest_.first(length)};
    rest_ = rest_.subspan(length);
    return packet;
  }

 private:
  static std::optional<CWTimebase> hintOf(int choice) {
    switch (choice) {
      case 1:
        return CWTimebase::fps23976;
      case 2:
        return CWTimebase::fps24;
      case 3:
        return CWTimebase::fps25;
      case 4:
        return CWTimebase::fps2997NDF;
      case 5:
        return CWTimebase::fps2997DF;
      case 6:
        return CWTimebase::fps30;
      default:
        return std::nullopt;
    }
  }

  std::span<const std::uint8_t> rest_;
};

}  // namespace cuewright::fuzz
