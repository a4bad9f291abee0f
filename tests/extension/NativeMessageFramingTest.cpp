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

namespace cuewright {
namespace {

// Both ends of a pipe, closed on scope exit.
struct Pipe {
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
  void closeRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  void put(std::string_view bytes) const {
    ASSERT_EQ(::write(write, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  std::string drain() const {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(read, buffer, sizeof buffer)) > 0) out.append(buffer, n);
    return out;
  }
};

// A bare header announcing `length` bytes.
std::string header(std::uint32_t length) {
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &length, 4);
  return bytes;
}

FrameReadResult messageOf(std::string body) {
  return {FrameReadStatus::message, std::move(body)};
}
FrameReadResult ending(FrameReadStatus status) {
  return {status, {}};
}

struct ReadCase {
  std::string name;
  std::string input;
  std::uint32_t maxLength;
  std::vector<FrameReadResult> expected;  // after these, the last status repeats
};

void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

class FrameReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(FrameReading, YieldsTheFramesThenAFinalStatusThatRepeats) {
  const ReadCase& c = GetParam();
  Pipe pipe;
  pipe.put(c.input);
  pipe.closeWrite();
  FrameReader reader(pipe.read, c.maxLength);
  for (const auto& expected : c.expected) EXPECT_EQ(reader.next(), expected);
  EXPECT_EQ(reader.next(), c.expected.back());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameReading,
    ::testing::Values(
        ReadCase{"nothing", "", kMaxIncomingMessage, {ending(FrameReadStatus::endOfInput)}},
        ReadCase{"one message",
                 frame("{}"),
                 kMaxIncomingMessage,
                 {messageOf("{}"), ending(FrameReadStatus::endOfInput)}},
        ReadCase{"empty body",
                 frame(""),
                 kMaxIncomingMessage,
                 {messageOf(""), ending(FrameReadStatus::endOfInput)}},
        ReadCase{
            "several at once",
            frame("a") + frame("") + frame("ccc"),
            kMaxIncomingMessage,
            {messageOf("a"), messageOf(""), messageOf("ccc"), ending(FrameReadStatus::endOfInput)}},
        ReadCase{"header cut after 1 byte",
                 frame("x").substr(0, 1),
                 kMaxIncomingMessage,
                 {ending(FrameReadStatus::truncated)}},
        ReadCase{"header cut after 3 bytes",
                 frame("x").substr(0, 3),
                 kMaxIncomingMessage,
                 {ending(FrameReadStatus::truncated)}},
        ReadCase{"body missing",
                 frame("hello").substr(0, 4),
                 kMaxIncomingMessage,
                 {ending(FrameReadStatus::truncated)}},
        ReadCase{"body cut short",
                 frame("hello").substr(0, 7),
                 kMaxIncomingMessage,
                 {ending(FrameReadStatus::truncated)}},
        ReadCase{"second frame cut short",
                 frame("ok") + frame("hello").substr(0, 6),
                 kMaxIncomingMessage,
                 {messageOf("ok"), ending(FrameReadStatus::truncated)}},
        ReadCase{"exactly the limit",
                 frame("12345678"),
                 8,
                 {messageOf("12345678"), ending(FrameReadStatus::endOfInput)}},
        ReadCase{"one over the limit", frame("123456789"), 8, {ending(FrameReadStatus::tooLong)}},
        ReadCase{"largest announced length",
                 header(0xFFFFFFFFu) + "x",
                 kMaxIncomingMessage,
                 {ending(FrameReadStatus::tooLong)}},
        ReadCase{"announced just over 64 MiB",
                 header(kMaxIncomingMessage + 1),
                 kMaxIncomingMessage,
                 {ending(FrameReadStatus::tooLong)}}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(FrameReader, RefusingALongFrameReadsNothingOfItsBody) {
  Pipe pipe;
  pipe.put(header(100) + "rest");
  pipe.closeWrite();
  FrameReader reader(pipe.read, 10);
  EXPECT_EQ(reader.next().status, FrameReadStatus::tooLong);
  EXPECT_EQ(pipe.drain(), "rest");
}

TEST(FrameReader, ReassemblesFramesThatArriveOneByteAtATime) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const std::string bytes = frame("{\"type\":\"hello\"}") + frame("second");
  std::thread sender([&] {
    for (char c : bytes) {
      EXPECT_EQ(::write(fds[1], &c, 1), 1);
      std::this_thread::yield();
    }
    ::close(fds[1]);
  });
  FrameReader reader(fds[0]);
  EXPECT_EQ(reader.next(), messageOf("{\"type\":\"hello\"}"));
  EXPECT_EQ(reader.next(), messageOf("second"));
  EXPECT_EQ(reader.next().status, FrameReadStatus::endOfInput);
  sender.join();
  ::close(fds[0]);
}

TEST(FrameReader, ReadsABodyLargerThanOneChunkAndThePipeBuffer) {
  Pipe pipe;
  const std::string body(3 * 1024 * 1024 + 17, 'q');
  std::thread sender([&] {
    const std::string bytes = frame(body);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(pipe.write, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += n;
    }
    pipe.closeWrite();
  });
  FrameReader reader(pipe.read);
  const auto result = reader.next();
  sender.join();
  EXPECT_EQ(result.status, FrameReadStatus::message);
  EXPECT_TRUE(result.body == body);
  EXPECT_EQ(reader.next().status, FrameReadStatus::endOfInput);
}

TEST(FrameReader, ReportsAnUnreadableDescriptor) {
  FrameReader reader(-1);
  EXPECT_EQ(reader.next().status, FrameReadStatus::ioError);
  EXPECT_EQ(reader.next().status, FrameReadStatus::ioError);
}

TEST(Frame, IsTheNativeOrderLengthThenTheBody) {
  const std::string framed = frame("abc");
  ASSERT_EQ(framed.size(), 7u);
  std::uint32_t length = 0;
  std::memcpy(&length, framed.data(), 4);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(framed.substr(4), "abc");
}

TEST(FrameWriter, WritesFramesTheReaderReadsBack) {
  Pipe pipe;
  FrameWriter writer(pipe.write);
  EXPECT_TRUE(writer.write("{\"ok\":true}"));
  EXPECT_TRUE(writer.write(""));
  pipe.closeWrite();
  EXPECT_EQ(pipe.drain(), frame("{\"ok\":true}") + frame(""));
}

TEST(FrameWriter, RefusesABodyOverTheLimitWithoutWritingOrBreaking) {
  Pipe pipe;
  FrameWriter writer(pipe.write, 4);
  EXPECT_FALSE(writer.write("12345"));
  EXPECT_FALSE(writer.broken());
  EXPECT_TRUE(writer.write("1234"));
  pipe.closeWrite();
  EXPECT_EQ(pipe.drain(), frame("1234"));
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
  FrameWriter writer(fds[1]);
  EXPECT_TRUE(writer.write(body));
  ::close(fds[1]);
  receiver.join();
  ::close(fds[0]);
  EXPECT_TRUE(received == frame(body));
}

TEST(FrameWriter, BreaksOnAClosedReaderAndRefusesEveryLaterWrite) {
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  pipe.closeRead();
  FrameWriter writer(pipe.write);
  EXPECT_FALSE(writer.write("{}"));
  EXPECT_TRUE(writer.broken());
  EXPECT_EQ(writer.error(), EPIPE);
  EXPECT_FALSE(writer.write("{}"));
  ::signal(SIGPIPE, previous);
}

}  // namespace
}  // namespace cuewright
