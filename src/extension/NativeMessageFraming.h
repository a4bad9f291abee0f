#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/Error.h"

namespace cuewright {

// Browser native messaging: each message is a 4-byte unsigned length in the
// machine's byte order, then that many bytes of UTF-8 JSON.

// What a browser may send us; larger frames are refused unread.
inline constexpr std::uint32_t kMaxIncomingMessage = 64u * 1024u * 1024u;
// What we hold in memory of one message; a longer body is read and dropped.
// Commands are a few hundred bytes, and this is what the browser accepts the
// other way.
inline constexpr std::uint32_t kMaxKeptMessage = 1024u * 1024u;
// What a browser accepts from us; one byte more breaks its port.
inline constexpr std::uint32_t kMaxOutgoingMessage = 1024u * 1024u;

inline constexpr std::size_t kFrameHeaderSize = 4;

enum class FrameReadStatus {
  message,     // body holds one complete message
  discarded,   // a message over the kept limit was read and dropped
  needMore,    // every byte given was taken and the frame is unfinished
  endOfInput,  // the input ended cleanly at a frame boundary
  tooLong,     // the announced length exceeds the limit; nothing of it was read
  truncated,   // the input ended inside a header or a body
  ioError,     // reading failed
};

struct FrameReadResult {
  FrameReadStatus status = FrameReadStatus::endOfInput;
  std::string body;   // only for FrameReadStatus::message
  int readErrno = 0;  // only for FrameReadStatus::ioError

  friend bool operator==(const FrameReadResult&, const FrameReadResult&) = default;
};

// Splits a stream of frames, from a blocking descriptor (readFrom) or from
// bytes as they arrive (next). Takes the header, then exactly the announced
// body, never a byte of the frame after it. Memory grows with the bytes that
// actually arrive, never with the announced length alone, and never past
// `keptLength`: a longer body is taken and dropped, and the stream goes on.
class FrameReader {
 public:
  explicit FrameReader(std::uint32_t maxLength = kMaxIncomingMessage,
                       std::uint32_t keptLength = kMaxKeptMessage);

  // Reads the next frame from a blocking descriptor it does not own, through
  // a small buffer. After anything but a message or a discarded one the
  // stream is finished; later calls repeat that result without reading.
  FrameReadResult readFrom(int fd);

  // Takes bytes from the front of `bytes`, up to the end of one frame:
  // message, discarded, needMore (all of them taken), or tooLong, which
  // finishes the stream and is repeated by every later call.
  FrameReadResult next(std::string_view& bytes);

  // Bytes of an unfinished frame held (header and kept body).
  std::size_t pendingBytes() const { return headerDone_ + body_.size(); }

 private:
  // Bytes still missing from the current header or body.
  std::size_t wanted() const;
  FrameReadResult finish(FrameReadStatus status, int readErrno = 0);

  std::uint32_t maxLength_;
  std::uint32_t keptLength_;
  char header_[kFrameHeaderSize] = {};
  std::size_t headerDone_ = 0;
  std::uint32_t length_ = 0;
  std::uint32_t bodyDone_ = 0;
  std::string body_;
  std::optional<FrameReadResult> final_;
};

// Writes frames to a blocking descriptor it does not own. A body over the
// limit is refused before anything is written (the stream stays usable).
// After a failed write the stream is broken and every later write is refused.
class FrameWriter {
 public:
  explicit FrameWriter(int fd, std::uint32_t maxLength = kMaxOutgoingMessage);

  // Success when the whole frame was written. The error's code is EMSGSIZE
  // for a refused body, else the errno of the write that broke the stream
  // (EPIPE: the reader went away), repeated by every later write.
  Status write(std::string_view body);
  bool broken() const { return broken_; }

 private:
  int fd_;
  std::uint32_t maxLength_;
  bool broken_ = false;
  Error breakage_;
};

// Header and body as one buffer (no limit is applied).
std::string frame(std::string_view body);

}  // namespace cuewright
