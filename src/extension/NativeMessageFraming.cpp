/*
 * Splits a byte stream into length-prefixed messages and writes them back out in the same form.
 * The reader keeps its place in members: it fills the header, learns the length, then takes the
 * body, so a frame may arrive in pieces of any size. readFrom only fetches bytes and passes them
 * to next, which does the parsing; an outcome that ends the stream is kept in final_ and returned
 * by later calls. The writer likewise keeps its first failure and repeats it.
 */
#include "extension/NativeMessageFraming.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace cuewright {
namespace {

// A read takes at most this much, so a sender that announces a large frame
// and sends little costs little, and a dropped body passes through one chunk.
constexpr std::size_t kReadChunk = 64 * 1024;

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
    // Steps over the vectors that went out whole, changing the caller's array. With a 4-byte
    // header, a 10-byte body and n = 6, the header is passed, left becomes 2, and the body vector
    // then starts 2 bytes on with 8 to go.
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

}  // namespace

FrameReader::FrameReader(std::uint32_t maxLength, std::uint32_t keptLength)
    : maxLength_(maxLength), keptLength_(keptLength) {}

std::size_t FrameReader::wanted() const {
  if (headerDone_ < kFrameHeaderSize) return kFrameHeaderSize - headerDone_;
  // Cannot wrap below zero: next takes at most this many body bytes at a time, so bodyDone_ stays
  // within length_.
  return length_ - bodyDone_;
}

FrameReadResult FrameReader::finish(FrameReadStatus status, int readErrno) {
  final_ = FrameReadResult{status, {}, readErrno};
  body_ = {};
  return *final_;
}

FrameReadResult FrameReader::next(std::string_view& bytes) {
  if (final_) return *final_;
  if (headerDone_ < kFrameHeaderSize) {
    const std::size_t taken = std::min(bytes.size(), kFrameHeaderSize - headerDone_);
    std::memcpy(header_ + headerDone_, bytes.data(), taken);
    headerDone_ += taken;
    bytes.remove_prefix(taken);
    if (headerDone_ < kFrameHeaderSize) return {FrameReadStatus::needMore, {}};
    std::memcpy(&length_, header_, sizeof length_);
    if (length_ > maxLength_) return finish(FrameReadStatus::tooLong);
    // An announced length of 0 falls through and completes in this same call, as an empty message.
    bodyDone_ = 0;
  }

  const bool kept = length_ <= keptLength_;
  const auto taken = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), wanted()));
  if (kept) {
    // Grown with what arrives, but never past the announced length.
    if (body_.capacity() < body_.size() + taken) {
      // Doubling keeps repeated small arrivals from copying the body each time. With a full
      // capacity of 65536, 34464 more bytes and an announced length of 100000, doubling asks for
      // 131072 and the cap brings it down to 100000.
      body_.reserve(
          std::min<std::size_t>(length_, std::max(2 * body_.capacity(), body_.size() + taken)));
    }
    body_.append(bytes.data(), taken);
  }
  bodyDone_ += taken;
  bytes.remove_prefix(taken);
  if (bodyDone_ < length_) return {FrameReadStatus::needMore, {}};

  // Makes the next call start on a new header; length_ keeps its old value until that header is
  // complete.
  headerDone_ = 0;
  if (!kept) return {FrameReadStatus::discarded, {}};
  return {FrameReadStatus::message, std::exchange(body_, {})};
}

FrameReadResult FrameReader::readFrom(int fd) {
  // Reads never ask for more than the current header or body still lacks,
  // so the bytes after this frame stay in the descriptor.
  char buffer[kReadChunk];
  for (;;) {
    if (final_) return *final_;
    const std::size_t wanted = std::min(this->wanted(), sizeof buffer);
    std::size_t got = 0;
    if (wanted > 0) {
      const ssize_t n = ::read(fd, buffer, wanted);
      if (n < 0) {
        if (errno == EINTR) continue;
        return finish(FrameReadStatus::ioError, errno);
      }
      if (n == 0) {
        // headerDone_ returns to 0 after each finished frame, so 0 here means the input ended
        // between frames; even one header byte makes it truncated.
        return finish(headerDone_ == 0 ? FrameReadStatus::endOfInput : FrameReadStatus::truncated);
      }
      got = static_cast<std::size_t>(n);
    }
    std::string_view bytes(buffer, got);
    FrameReadResult result = next(bytes);
    if (result.status != FrameReadStatus::needMore) return result;
  }
}

FrameWriter::FrameWriter(int fd, std::uint32_t maxLength) : fd_(fd), maxLength_(maxLength) {}

Status FrameWriter::write(std::string_view body) {
  if (broken_) return breakage_;
  if (body.size() > maxLength_) {
    return Error{"writing a frame failed: its " + std::to_string(body.size()) +
                     "-byte body is over the " + std::to_string(maxLength_) + "-byte limit",
                 EMSGSIZE};
  }
  // The limit check above keeps the size within 32 bits, so this cast loses nothing.
  const auto length = static_cast<std::uint32_t>(body.size());
  char header[kFrameHeaderSize];
  std::memcpy(header, &length, sizeof header);
  iovec vectors[2] = {{header, sizeof header}, {const_cast<char*>(body.data()), body.size()}};
  if (!writeAll(fd_, vectors, body.empty() ? 1 : 2)) {
    // Part of the frame may already be out, and a new header after it would be taken for body
    // bytes, so no further write is tried.
    broken_ = true;
    breakage_ = Error::fromErrno("writing a frame failed");
    return breakage_;
  }
  return {};
}

// The body must be shorter than 4 GiB, since its length has to fit the 32-bit header field.
std::string frame(std::string_view body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string out(kFrameHeaderSize + body.size(), '\0');
  std::memcpy(out.data(), &length, kFrameHeaderSize);
  std::memcpy(out.data() + kFrameHeaderSize, body.data(), body.size());
  return out;
}

}  // namespace cuewright
