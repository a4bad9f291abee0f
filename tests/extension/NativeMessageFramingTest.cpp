/*
 * Exercises length-prefixed message framing in both directions, over pipes, sockets and in-memory
 * text. The table of reading cases runs through two paths that must agree: next(), fed a
 * string_view that it shortens as it takes bytes, and readFrom(), which pulls from a descriptor.
 * Frames built by the testing helpers are the reader's input and the bytes expected from the
 * writer. Where a frame may outgrow a kernel buffer, a second thread works the other end. End of
 * input is seen once the write end closes, so the order of closing, draining and joining matters.
 */
#include "extension/NativeMessageFraming.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "FrameHeader.h"

namespace cuewright {

// Short, since bodies in these cases run to megabytes.
void PrintTo(const FrameReadResult& r, std::ostream* os) {
  *os << "status " << static_cast<int>(r.status) << ", " << r.body.size() << "-byte body "
      << r.body.substr(0, 16) << ", errno " << r.readErrno;
}

namespace {

// Both ends of a pipe, closed on scope exit.
struct Pipe {
  // -1 marks an end that is not open, either because pipe() failed or because it was closed early.
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe(fds) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  // Resetting to -1 makes a second close, such as the destructor's, do nothing. Without it, that
  // close could hit an unrelated descriptor that had since been given the same number.
  void closeRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  // Writes on the calling thread while nothing reads, so the bytes must fit in the pipe's buffer
  // or this blocks. A failed ASSERT leaves this function, not the test that called it.
  void put(std::string_view bytes) const {
    ASSERT_EQ(::write(write, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Collects bytes until read() returns 0 or fails. Close the write end first: while it is open,
  // an empty pipe makes this wait forever.
  std::string drain() const {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(read, buffer, sizeof buffer)) > 0) out.append(buffer, n);
    return out;
  }
};

using testing::framed;
using testing::frameHeader;

FrameReadResult messageOf(std::string body) {
  return {FrameReadStatus::message, std::move(body)};
}
FrameReadResult ending(FrameReadStatus status) {
  return {status, {}};
}
const FrameReadResult kDiscarded = ending(FrameReadStatus::discarded);

// One input and the results both reading paths must give. A length over maxLength ends the stream
// with tooLong; one over keptLength but within maxLength is skipped and reported as discarded, and
// reading goes on.
struct ReadCase {
  std::string name;
  std::string input;
  std::uint32_t maxLength;
  std::vector<FrameReadResult> expected;  // after these, the last status repeats
  std::uint32_t keptLength = kMaxKeptMessage;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the input,
// which can exceed 70000 bytes.
void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

// What readFrom yields from a descriptor holding `input`.
std::vector<FrameReadResult> readFromPipe(const ReadCase& c) {
  Pipe pipe;
  // A 70000-byte body is more than a default Linux pipe holds (65536 bytes), so writing it all
  // before reading would block. Closing the write end afterwards lets readFrom see the end of
  // input.
  std::thread sender([&] {
    testing::writeFully(pipe.write, c.input.data(), c.input.size());
    pipe.closeWrite();
  });
  FrameReader reader(c.maxLength, c.keptLength);
  std::vector<FrameReadResult> got;
  for (std::size_t i = 0; i < c.expected.size(); ++i) got.push_back(reader.readFrom(pipe.read));
  got.push_back(reader.readFrom(pipe.read));  // the final status again
  // The cases that stop early with tooLong leave just a few unread bytes, which fit in the pipe,
  // so the sender can finish and this join returns.
  sender.join();
  return got;
}

// What next() yields from `input` handed over in pieces of `chunk` bytes,
// with the end of input judged as readFrom judges it.
std::vector<FrameReadResult> readInChunks(const ReadCase& c, std::size_t chunk) {
  FrameReader reader(c.maxLength, c.keptLength);
  std::vector<FrameReadResult> got;
  // The step must not be 0, or this would loop forever. Empty input skips the loop and goes
  // straight to the final status.
  for (std::size_t at = 0; at < c.input.size(); at += chunk) {
    std::string_view bytes = std::string_view(c.input).substr(at, chunk);
    // One piece may hold several frames, so next() is called until it asks for more. For "several
    // at once" in a single piece that gives "a", "", "ccc" and then needMore.
    for (;;) {
      FrameReadResult result = reader.next(bytes);
      if (result.status == FrameReadStatus::needMore) break;
      got.push_back(std::move(result));
      // tooLong is final, and next() repeats it without taking bytes, so going on would never
      // reach needMore.
      if (got.back().status == FrameReadStatus::tooLong) return got;
    }
  }
  // Bytes still pending mean the input stopped inside a frame. "body cut short" ends after 7 of 9
  // bytes: the 4-byte header and 3 of the 5 body bytes.
  got.push_back(ending(reader.pendingBytes() == 0 ? FrameReadStatus::endOfInput
                                                  : FrameReadStatus::truncated));
  return got;
}

class FrameReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(FrameReading, YieldsTheFramesThenAFinalStatusThatRepeats) {
  const ReadCase& c = GetParam();
  std::vector<FrameReadResult> expected = c.expected;
  // The extra 1 keeps the step above 0 for empty input and still hands over the whole input as one
  // piece.
  EXPECT_EQ(readInChunks(c, c.input.size() + 1), expected);
  // Pieces of 1 split headers and bodies at each byte, pieces of 3 straddle the 4-byte header, and
  // pieces of 4096 spread the 70000-byte body over many calls.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
    EXPECT_EQ(readInChunks(c, chunk), expected) << "in pieces of " << chunk;
  }
  // readFromPipe makes one call more than the case lists, so the last status must appear twice.
  expected.push_back(expected.back());
  EXPECT_EQ(readFromPipe(c), expected) << "from a descriptor";
}

// With limit 8 and kept length 4, "12345" is dropped (5 is over 4 but within 8), "ok" is still
// read, and the 9-byte body ends the stream. A body that is both over the kept length and cut
// short counts as truncated, not discarded. Test names use the index because the case names
// contain spaces, which GoogleTest does not allow there.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameReading,
    ::testing::Values(
        ReadCase{"nothing", "", kMaxIncomingMessage, {ending(FrameReadStatus::endOfInput)}},
        ReadCase{"one message",
                 framed("{}"),
                 kMaxIncomingMessage,
                 {messageOf("{}"), ending(FrameReadStatus::endOfInput)}},
        ReadCase{"empty body",
                 framed(""),
                 kMaxIncomingMessage,
                 {messageOf(""), ending(FrameReadStatus::endOfInput)}},
        ReadCase{
            "several at once",
            framed("a") + framed("") + framed("ccc"),
            kMaxIncomingMessage,
            {messageOf("a"), messageOf(""), messageOf("ccc"), ending(FrameReadStatus::endOfInput)}},
        ReadCase{"a body longer than one read, between small ones",
                 framed(R"({"a":1})") + framed(std::string(70000, 'x')) + framed("{}"),
                 kMaxIncomingMessage,
                 {messageOf(R"({"a":1})"), messageOf(std::string(70000, 'x')), messageOf("{}"),
                  ending(FrameReadStatus::endOfInput)}},
        ReadCase{"header cut after 1 byte",
                 framed("x").substr(0, 1),
                 kMaxIncomingMessage,
                 {ending(FrameReadStatus::truncated)}},
        ReadCase{"header cut after 3 bytes",
                 framed("x").substr(0, 3),
                 kMaxIncomingMessage,
                 {ending(FrameReadStatus::truncated)}},
        ReadCase{"body missing",
                 framed("hello").substr(0, 4),
                 kMaxIncomingMessage,
                 {ending(FrameReadStatus::truncated)}},
        ReadCase{"body cut short",
                 framed("hello").substr(0, 7),
                 kMaxIncomingMessage,
                 {ending(FrameReadStatus::truncated)}},
        ReadCase{"second frame cut short",
                 framed("ok") + framed("hello").substr(0, 6),
                 kMaxIncomingMessage,
                 {messageOf("ok"), ending(FrameReadStatus::truncated)}},
        ReadCase{"exactly the limit",
                 framed("12345678"),
                 8,
                 {messageOf("12345678"), ending(FrameReadStatus::endOfInput)}},
        ReadCase{"one over the limit", framed("123456789"), 8, {ending(FrameReadStatus::tooLong)}},
        ReadCase{"one over the limit after one within it",
                 framed("12345678") + framed("123456789") + framed("c"),
                 8,
                 {messageOf("12345678"), ending(FrameReadStatus::tooLong)}},
        ReadCase{"largest announced length",
                 frameHeader(0xFFFFFFFFu) + "x",
                 kMaxIncomingMessage,
                 {ending(FrameReadStatus::tooLong)}},
        ReadCase{"announced just over 64 MiB",
                 frameHeader(kMaxIncomingMessage + 1),
                 kMaxIncomingMessage,
                 {ending(FrameReadStatus::tooLong)}},
        ReadCase{"exactly the kept length",
                 framed("1234"),
                 8,
                 {messageOf("1234"), ending(FrameReadStatus::endOfInput)},
                 4},
        ReadCase{"over the kept length, then more",
                 framed("12345") + framed("ok") + framed("123456789"),
                 8,
                 {kDiscarded, messageOf("ok"), ending(FrameReadStatus::tooLong)},
                 4},
        ReadCase{"over the kept length and cut short",
                 framed("123456").substr(0, 8),
                 8,
                 {ending(FrameReadStatus::truncated)},
                 4}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(FrameReader, RefusingALongFrameTakesNothingOfItsBody) {
  Pipe pipe;
  // The header announces 100 bytes against a limit of 10, so the length alone decides, although
  // just 4 body bytes follow. readFrom must take the 4 header bytes and no more for drain() to
  // find "rest".
  pipe.put(frameHeader(100) + "rest");
  pipe.closeWrite();
  FrameReader reader(10);
  EXPECT_EQ(reader.readFrom(pipe.read).status, FrameReadStatus::tooLong);
  EXPECT_EQ(pipe.drain(), "rest");

  const std::string input = frameHeader(100) + "rest";
  std::string_view bytes = input;
  FrameReader fed(10);
  EXPECT_EQ(fed.next(bytes).status, FrameReadStatus::tooLong);
  EXPECT_EQ(bytes, "rest");
  // Asking again must neither restart on "rest" as if it were a header nor consume it.
  EXPECT_EQ(fed.next(bytes).status, FrameReadStatus::tooLong);
  EXPECT_EQ(bytes, "rest");
}

TEST(FrameReader, TakesNoByteOfTheFrameAfterTheOneItCompletes) {
  const std::string input = framed("hello") + framed("next");
  std::string_view bytes = input;
  FrameReader reader;
  EXPECT_EQ(reader.next(bytes), messageOf("hello"));
  EXPECT_EQ(bytes, framed("next"));
}

TEST(FrameReader, HoldsAPartialFrameUntilItCompletes) {
  FrameReader reader(100);
  const std::string f = framed("hello");
  // Six bytes are the 4-byte header plus "he". Pending bytes count the header too, hence 6 and not
  // 2, and they drop to 0 once "llo" completes the frame.
  std::string_view head = std::string_view(f).substr(0, 6);
  EXPECT_EQ(reader.next(head).status, FrameReadStatus::needMore);
  EXPECT_TRUE(head.empty());
  EXPECT_EQ(reader.pendingBytes(), 6u);
  std::string_view rest = std::string_view(f).substr(6);
  EXPECT_EQ(reader.next(rest), messageOf("hello"));
  EXPECT_EQ(reader.pendingBytes(), 0u);
}

TEST(FrameReader, ReassemblesFramesThatArriveOneByteAtATime) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const std::string bytes = framed("{\"type\":\"hello\"}") + framed("second");
  std::thread sender([&] {
    for (char c : bytes) {
      EXPECT_EQ(::write(fds[1], &c, 1), 1);
      // Gives the reader a chance to run between bytes, so its reads can come back short in the
      // middle of a header or body.
      std::this_thread::yield();
    }
    ::close(fds[1]);
  });
  FrameReader reader;
  EXPECT_EQ(reader.readFrom(fds[0]), messageOf("{\"type\":\"hello\"}"));
  EXPECT_EQ(reader.readFrom(fds[0]), messageOf("second"));
  EXPECT_EQ(reader.readFrom(fds[0]).status, FrameReadStatus::endOfInput);
  sender.join();
  ::close(fds[0]);
}

// Bodies larger than one read chunk and the pipe's buffer: one of the largest
// kept size, then one just over it that is dropped, then a small one.
TEST(FrameReader, KeepsTheLargestBodyWholeAndDropsALargerOneWithoutLosingTheStream) {
  Pipe pipe;
  const std::string kept(kMaxKeptMessage, 'q');
  // The middle body has to be under the reader's default length limit, or the result would be
  // tooLong and "after" would never be read. Its length must also be counted off exactly, since
  // one byte too many or too few would garble the next header.
  const std::string input =
      framed(kept) + framed(std::string(3 * kMaxKeptMessage + 17, 'd')) + framed("after");
  std::thread sender([&] {
    testing::writeFully(pipe.write, input.data(), input.size());
    pipe.closeWrite();
  });
  FrameReader reader;
  const auto first = reader.readFrom(pipe.read);
  const auto second = reader.readFrom(pipe.read);
  const auto third = reader.readFrom(pipe.read);
  const auto last = reader.readFrom(pipe.read);
  // Results are gathered first and checked after the join, because the sender may be blocked on a
  // full pipe until the reads have emptied it.
  sender.join();
  EXPECT_EQ(first.status, FrameReadStatus::message);
  // Compared inside EXPECT_TRUE so that a failure does not print two huge strings.
  EXPECT_TRUE(first.body == kept);
  EXPECT_EQ(second, kDiscarded);
  EXPECT_EQ(third, messageOf("after"));
  EXPECT_EQ(last.status, FrameReadStatus::endOfInput);
}

TEST(FrameReader, ReportsAnUnreadableDescriptorWithItsErrno) {
  FrameReader reader;
  // -1 is never an open descriptor, so read() fails with EBADF, and a second call must report the
  // same.
  const FrameReadResult failed{FrameReadStatus::ioError, {}, EBADF};
  EXPECT_EQ(reader.readFrom(-1), failed);
  EXPECT_EQ(reader.readFrom(-1), failed);
}

TEST(Frame, IsTheNativeOrderLengthThenTheBody) {
  for (const std::string& body : {std::string(), std::string("abc"), std::string(70000, 'x')}) {
    EXPECT_TRUE(frame(body) == framed(body)) << body.size();
  }
}

TEST(FrameWriter, WritesFramesTheReaderReadsBack) {
  Pipe pipe;
  FrameWriter writer(pipe.write);
  // Both frames are small (15 and 4 bytes), so they fit in the pipe with no reader running. An
  // empty body still produces its header.
  EXPECT_TRUE(writer.write("{\"ok\":true}"));
  EXPECT_TRUE(writer.write(""));
  pipe.closeWrite();
  EXPECT_EQ(pipe.drain(), framed("{\"ok\":true}") + framed(""));
}

TEST(FrameWriter, RefusesABodyOverTheLimitWithoutWritingOrBreaking) {
  Pipe pipe;
  FrameWriter writer(pipe.write, 4);
  // The length is checked before anything is sent, so the stream stays at a frame boundary and the
  // writer remains usable. The drain below must find the 4-byte message alone.
  const Status refused = writer.write("12345");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EMSGSIZE);
  EXPECT_EQ(refused.error().message,
            "writing a frame failed: its 5-byte body is over the 4-byte limit");
  EXPECT_FALSE(writer.broken());
  EXPECT_TRUE(writer.write("1234"));
  pipe.closeWrite();
  EXPECT_EQ(pipe.drain(), framed("1234"));
}

TEST(FrameWriter, DefaultLimitIsWhatABrowserAccepts) {
  Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.write, F_SETFL, O_NONBLOCK), 0);  // nothing may be written
  FrameWriter writer(pipe.write);
  EXPECT_FALSE(writer.write(std::string(kMaxOutgoingMessage + 1, 'x')));
  EXPECT_FALSE(writer.broken());
}

TEST(FrameWriter, LoopsOverPartialWritesOfALargeFrame) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const int small = 4096;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::string body(kMaxOutgoingMessage, 'z');
  std::string received;
  std::thread receiver([&] {
    char buffer[1000];  // small reads force many partial writes
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, n);
  });
  // The receiver is already running, since a blocking write of a frame larger than the socket
  // buffers would otherwise wait forever.
  FrameWriter writer(fds[1]);
  EXPECT_TRUE(writer.write(body));
  ::close(fds[1]);
  // The receiver's loop ends when read() returns 0, which needs the writing end closed first. The
  // received text may be looked at once the thread has finished.
  receiver.join();
  ::close(fds[0]);
  EXPECT_TRUE(received == framed(body));
}

TEST(FrameWriter, BreaksOnAClosedReaderAndRefusesEveryLaterWrite) {
  // By default SIGPIPE would end the whole test process at the first write. Ignored, it lets
  // write() return EPIPE instead.
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  pipe.closeRead();
  FrameWriter writer(pipe.write);
  const Status failed = writer.write("{}");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(writer.broken());
  EXPECT_EQ(failed.error().code, EPIPE);
  EXPECT_EQ(failed.error().message, "writing a frame failed: Broken pipe");
  // After a failure part of a frame may have gone out, so the writer stays broken and hands back
  // the first error, even for an empty body.
  EXPECT_EQ(writer.write(""), failed);
  ::signal(SIGPIPE, previous);
}

}  // namespace
}  // namespace cuewright
