#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cuewright::testing {

// Native messaging frames as a browser writes and reads them: a 32-bit length
// in the machine's byte order, then the body. Written here independently of
// the product's framing code, so that tests check it against the format.

inline constexpr std::size_t kFrameHeaderBytes = 4;

// A bare header announcing `length` bytes, for truncated or oversized input.
inline std::string frameHeader(std::uint32_t length) {
  std::string bytes(kFrameHeaderBytes, '\0');
  std::memcpy(bytes.data(), &length, kFrameHeaderBytes);
  return bytes;
}

// The length a header announces; nothing when fewer than four bytes are given.
inline std::optional<std::uint32_t> frameLength(std::string_view bytes) {
  if (bytes.size() < kFrameHeaderBytes) return std::nullopt;
  std::uint32_t length = 0;
  std::memcpy(&length, bytes.data(), kFrameHeaderBytes);
  return length;
}

inline std::string framed(std::string_view body) {
  return frameHeader(static_cast<std::uint32_t>(body.size())).append(body);
}

// The whole frames at the front of a byte stream, and how many bytes they
// take; the rest is an incomplete frame.
struct SplitFrames {
  std::vector<std::string> bodies;
  std::size_t consumed = 0;
};

inline SplitFrames splitFrames(std::string_view bytes) {
  SplitFrames split;
  for (;;) {
    const std::string_view rest = bytes.substr(split.consumed);
    const auto length = frameLength(rest);
    if (!length || rest.size() - kFrameHeaderBytes < *length) return split;
    split.bodies.emplace_back(rest.substr(kFrameHeaderBytes, *length));
    split.consumed += kFrameHeaderBytes + *length;
  }
}

inline bool writeFully(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes; false at end of input, on error, or when the
// bytes do not arrive within the bound.
inline bool readFully(int fd, void* data, std::size_t size,
                      std::optional<std::chrono::milliseconds> bound = std::nullopt) {
  const auto limit = std::chrono::steady_clock::now() + bound.value_or(std::chrono::hours(0));
  char* p = static_cast<char*>(data);
  while (size > 0) {
    if (bound) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          limit - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd ready{fd, POLLIN, 0};
      const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
      if (polled < 0 && errno != EINTR) return false;
      if (polled <= 0) continue;
    }
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

inline bool writeFrame(int fd, std::string_view body) {
  const std::string header = frameHeader(static_cast<std::uint32_t>(body.size()));
  return writeFully(fd, header.data(), header.size()) && writeFully(fd, body.data(), body.size());
}

// The next frame's body; nothing at end of input, on error, for a length over
// the limit, or (with a bound) when the frame has not arrived in time.
inline std::optional<std::string> readFrame(
    int fd, std::optional<std::chrono::milliseconds> bound = std::nullopt,
    std::uint32_t maxLength = 64u * 1024u * 1024u) {
  char header[kFrameHeaderBytes];
  if (!readFully(fd, header, sizeof header, bound)) return std::nullopt;
  const std::uint32_t length = *frameLength(std::string_view(header, sizeof header));
  if (length > maxLength) return std::nullopt;
  std::string body(length, '\0');
  if (!readFully(fd, body.data(), body.size(), bound)) return std::nullopt;
  return body;
}

}  // namespace cuewright::testing
