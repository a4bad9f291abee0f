// A byte stream as a browser, a relay or the bridge might send it: the reader
// yields frames within the kept length, whose bytes are exactly the stream's,
// drops longer ones within the limit, and ends with one final status; handed
// over in pieces, the same stream yields the same frames.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "extension/NativeMessageFraming.h"

using namespace cuewright;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// Small limits, so that the fuzzer reaches both sides of each.
constexpr std::uint32_t kLimit = 4096;
constexpr std::uint32_t kKept = 256;

std::uint32_t lengthAt(const std::uint8_t* data) {
  std::uint32_t length = 0;
  std::memcpy(&length, data, 4);
  return length;
}

// What next() yields from the input in pieces of `chunk` bytes, with the end
// of input judged as readFrom judges it.
std::vector<FrameReadResult> readInPieces(std::string_view input, std::size_t chunk) {
  FrameReader reader(kLimit, kKept);
  std::vector<FrameReadResult> got;
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    std::string_view bytes = input.substr(at, chunk);
    for (;;) {
      FrameReadResult result = reader.next(bytes);
      if (result.status == FrameReadStatus::needMore) break;
      require(result.status == FrameReadStatus::message ||
              result.status == FrameReadStatus::discarded ||
              (result.status == FrameReadStatus::tooLong && reader.next(bytes) == result));
      got.push_back(std::move(result));
      if (got.back().status == FrameReadStatus::tooLong) return got;
    }
  }
  got.push_back(
      {reader.pendingBytes() == 0 ? FrameReadStatus::endOfInput : FrameReadStatus::truncated, {}});
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("frames", 0);
  require(fd >= 0);
  require(::ftruncate(fd, 0) == 0);
  require(::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
  require(::lseek(fd, 0, SEEK_SET) == 0);

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t consumed = 0;
  FrameReader reader(kLimit, kKept);
  std::vector<FrameReadResult> results;
  for (;;) {
    const FrameReadResult result = reader.readFrom(fd);
    results.push_back(result);
    if (result.status == FrameReadStatus::discarded) {
      require(result.body.empty());
      require(size - consumed >= 4);
      const std::uint32_t length = lengthAt(data + consumed);
      require(length > kKept && length <= kLimit && size - consumed - 4 >= length);
      consumed += 4 + length;
      continue;
    }
    if (result.status != FrameReadStatus::message) {
      require(result.body.empty());
      const std::size_t left = size - consumed;
      switch (result.status) {
        case FrameReadStatus::endOfInput:
          require(left == 0);
          break;
        case FrameReadStatus::truncated:
          require(left > 0);
          break;
        case FrameReadStatus::tooLong:
          require(left >= 4 && lengthAt(data + consumed) > kLimit);
          break;
        default:
          std::abort();
      }
      require(reader.readFrom(fd).status == result.status);
      const std::size_t chunk = size == 0 ? 1 : 1 + data[size - 1] % 64;
      require(readInPieces(input, chunk) == results);
      return 0;
    }
    require(result.body.size() <= kKept);
    require(input.substr(consumed, 4 + result.body.size()) == frame(result.body));
    consumed += 4 + result.body.size();
  }
}
