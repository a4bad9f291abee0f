#include "extension/NativeMessageFraming.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace cuewright {
namespace {

// Bodies grow by at most this much per read, so a sender that announces a
// large frame and sends little costs little.
constexpr std::size_t kReadChunk = 64 * 1024;

enum class FillResult { complete, endAtStart, endInside, error };

// Reads exactly `size` bytes into `out`, retrying on EINTR and short reads.
FillResult readExactly(int fd, char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return done == 0 ? FillResult::endAtStart : FillResult::endInside;
    } else if (errno != EINTR) {
      return FillResult::error;
    }
  }
  return FillResult::complete;
}

// Writes every byte of the vectors, retrying on EINTR and partial writes.
bool writeAll(int fd, iovec* vectors, int count) {
  while (count > 0) {
    const ssize_t n = ::writev(fd, vectors, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {  // no progress on a non-empty write: never spin on it
      errno = EIO;
      return false;
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= vectors->iov_len) {
      left -= vectors->iov_len;
      ++vectors;
      --count;
    }
    if (count > 0) {
      vectors->iov_base = static_cast<char*>(vectors->iov_base) + left;
      vectors->iov_len -= left;
    }
  }
  return true;
}

std::uint32_t decodeLength(const char (&header)[kFrameHeaderSize]) {
  std::uint32_t length = 0;
  std::memcpy(&length, header, sizeof length);
  return length;
}

}  // namespace

FrameReader::FrameReader(int fd, std::uint32_t maxLength, std::uint32_t keptLength)
    : fd_(fd), maxLength_(maxLength), keptLength_(keptLength) {}

FrameReadResult FrameReader::next() {
  if (finished_) return final_;
  const auto finish = [this](FrameReadStatus status) {
    finished_ = true;
    final_ = {status, {}, status == FrameReadStatus::ioError ? errno : 0};
    return final_;
  };

  char header[kFrameHeaderSize];
  switch (readExactly(fd_, header, sizeof header)) {
    case FillResult::complete:
      break;
    case FillResult::endAtStart:
      return finish(FrameReadStatus::endOfInput);
    case FillResult::endInside:
      return finish(FrameReadStatus::truncated);
    case FillResult::error:
      return finish(FrameReadStatus::ioError);
  }

  const std::uint32_t length = decodeLength(header);
  if (length > maxLength_) return finish(FrameReadStatus::tooLong);

  // A dropped body passes through one chunk, so the stream costs the same
  // whatever length it announces.
  const bool kept = length <= keptLength_;
  FrameReadResult result{kept ? FrameReadStatus::message : FrameReadStatus::discarded, {}};
  std::string scratch;
  std::string& sink = kept ? result.body : scratch;
  std::size_t done = 0;
  while (done < length) {
    const std::size_t chunk = std::min<std::size_t>(kReadChunk, length - done);
    const std::size_t at = kept ? done : 0;
    if (sink.size() < at + chunk) sink.resize(at + chunk);
    switch (readExactly(fd_, sink.data() + at, chunk)) {
      case FillResult::complete:
        done += chunk;
        break;
      case FillResult::endAtStart:
      case FillResult::endInside:
        return finish(FrameReadStatus::truncated);
      case FillResult::error:
        return finish(FrameReadStatus::ioError);
    }
  }
  return result;
}

FrameWriter::FrameWriter(int fd, std::uint32_t maxLength) : fd_(fd), maxLength_(maxLength) {}

Status FrameWriter::write(std::string_view body) {
  if (broken_) return breakage_;
  if (body.size() > maxLength_) {
    return Error{"writing a frame failed: its " + std::to_string(body.size()) +
                     "-byte body is over the " + std::to_string(maxLength_) + "-byte limit",
                 EMSGSIZE};
  }
  const auto length = static_cast<std::uint32_t>(body.size());
  char header[kFrameHeaderSize];
  std::memcpy(header, &length, sizeof header);
  iovec vectors[2] = {{header, sizeof header}, {const_cast<char*>(body.data()), body.size()}};
  if (!writeAll(fd_, vectors, body.empty() ? 1 : 2)) {
    broken_ = true;
    breakage_ = Error::fromErrno("writing a frame failed");
    return breakage_;
  }
  return {};
}

std::string frame(std::string_view body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string out(kFrameHeaderSize + body.size(), '\0');
  std::memcpy(out.data(), &length, kFrameHeaderSize);
  std::memcpy(out.data() + kFrameHeaderSize, body.data(), body.size());
  return out;
}

}  // namespace cuewright
