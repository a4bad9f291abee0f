// A byte stream as a browser might send it: the reader yields frames within
// the limit, whose bytes are exactly the stream's, and ends with one final
// status.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "extension/NativeMessageFraming.h"

using namespace cuewright;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// A small limit, so that the fuzzer reaches both sides of it.
constexpr std::uint32_t kLimit = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("frames", 0);
  require(fd >= 0);
  require(::ftruncate(fd, 0) == 0);
  require(::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
  require(::lseek(fd, 0, SEEK_SET) == 0);

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t consumed = 0;
  FrameReader reader(fd, kLimit);
  for (;;) {
    const FrameReadResult result = reader.next();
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
        case FrameReadStatus::tooLong: {
          std::uint32_t length = 0;
          require(left >= 4);
          std::memcpy(&length, data + consumed, 4);
          require(length > kLimit);
          break;
        }
        default:
          std::abort();
      }
      require(reader.next().status == result.status);
      return 0;
    }
    require(result.body.size() <= kLimit);
    require(input.substr(consumed, 4 + result.body.size()) == frame(result.body));
    consumed += 4 + result.body.size();
  }
}
