// Runs the real cuewright-native-host executable the way a browser does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "extension/NativeMessageFraming.h"
#include "support/Json.h"

namespace cuewright {
namespace {

namespace fs = std::filesystem;
using json::Json;
using Clock = std::chrono::steady_clock;

constexpr auto kTimeout = std::chrono::seconds(20);

struct HostRun {
  std::optional<int> exitCode;  // nothing: killed after the timeout, or died of a signal
  std::string stdoutBytes;
  std::string stderrText;
  bool timedOut = false;

  std::vector<Json> replies() const {
    std::vector<Json> out;
    std::size_t at = 0;
    while (stdoutBytes.size() - at >= 4) {
      std::uint32_t length;
      std::memcpy(&length, stdoutBytes.data() + at, 4);
      if (stdoutBytes.size() - at - 4 < length) break;
      out.push_back(Json::parse(stdoutBytes.substr(at + 4, length)));
      at += 4 + length;
    }
    EXPECT_EQ(at, stdoutBytes.size()) << "stdout holds something besides whole frames";
    return out;
  }
};

struct HostOptions {
  std::vector<std::string> arguments = {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"};
  std::optional<std::string> container;  // value of CUEWRIGHT_GROUP_CONTAINER
  bool keepStdinOpen = false;            // after the input, leave stdin open
  bool closeStdout = false;              // the reader of stdout is gone from the start
  std::optional<rlim_t> addressSpaceLimit;
  int stopSignal = 0;  // sent once the first reply has arrived
};

void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Starts the host, feeds it `input`, collects everything it writes until it
// exits; kills it when it does not exit within the timeout.
HostRun runHost(const std::string& input, const HostOptions& options) {
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);

  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "CUEWRIGHT_GROUP_CONTAINER=", 26) != 0) environment.emplace_back(*e);
  }
  if (options.container) environment.push_back("CUEWRIGHT_GROUP_CONTAINER=" + *options.container);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {CUEWRIGHT_NATIVE_HOST_PATH};
  args.insert(args.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (options.addressSpaceLimit) {
      const rlimit limit{*options.addressSpaceLimit, *options.addressSpaceLimit};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (options.closeStdout) {
    ::close(out[0]);
    out[0] = -1;
  }

  HostRun run;
  const auto deadline = Clock::now() + kTimeout;
  std::size_t written = 0;
  int inFd = in[1];
  setNonBlocking(inFd);
  if (input.empty() && !options.keepStdinOpen) {
    ::close(inFd);
    inFd = -1;
  }
  int outFd = out[0], errFd = err[0];
  while ((outFd >= 0 || errFd >= 0) && Clock::now() < deadline) {
    pollfd fds[3];
    int count = 0;
    if (inFd >= 0 && written < input.size()) fds[count++] = {inFd, POLLOUT, 0};
    if (outFd >= 0) fds[count++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[count++] = {errFd, POLLIN, 0};
    ::poll(fds, count, 100);
    for (int i = 0; i < count; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == inFd) {
        const ssize_t n = ::write(inFd, input.data() + written, input.size() - written);
        if (n > 0) written += n;
        if (n < 0 && errno != EAGAIN) written = input.size();  // the host stopped reading
        if (written == input.size() && !options.keepStdinOpen) {
          ::close(inFd);
          inFd = -1;
        }
        continue;
      }
      char buffer[65536];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      std::string& sink = fds[i].fd == outFd ? run.stdoutBytes : run.stderrText;
      if (n > 0) {
        sink.append(buffer, n);
        if (options.stopSignal && fds[i].fd == outFd) {
          ::kill(pid, options.stopSignal);
        }
      } else {
        ::close(fds[i].fd);
        (fds[i].fd == outFd ? outFd : errFd) = -1;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      run.timedOut = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!run.timedOut && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  for (int fd : {inFd, outFd, errFd}) {
    if (fd >= 0) ::close(fd);
  }
  return run;
}

std::string header(std::uint32_t length) {
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &length, 4);
  return bytes;
}

std::string hello(const std::string& requestId, const std::string& extra = "") {
  return R"({"type":"hello","protocolVersion":2,"clientId":"c1","requestId":")" + requestId + "\"" +
         extra + "}";
}

const std::string kInvalid = "Invalid native message.";

class NativeHostProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/cuewright-native-host-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    container_ = pattern;
  }
  void TearDown() override { fs::remove_all(container_); }

  HostOptions withContainer() const {
    HostOptions options;
    options.container = container_.string();
    return options;
  }

  std::vector<std::string> queueFiles() const {
    std::vector<std::string> contents;
    const fs::path dir = container_ / "CommandQueue";
    if (!fs::exists(dir)) return contents;
    for (const auto& entry : fs::directory_iterator(dir)) {
      std::ifstream file(entry.path(), std::ios::binary);
      contents.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    return contents;
  }

  fs::path container_;
};

TEST_F(NativeHostProcess, OneShotMessageIsQueuedAnsweredAndTheHostExitsCleanly) {
  const HostRun run =
      runHost(frame(hello("r1", R"(,"futureKey":[1,{"a":null}])")), withContainer());
  ASSERT_EQ(run.exitCode, 0) << run.stderrText;
  const auto replies = run.replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["ok"], true);
  EXPECT_EQ(replies[0]["phase"], "queued");
  EXPECT_EQ(replies[0]["requestId"], "r1");
  const auto files = queueFiles();
  ASSERT_EQ(files.size(), 1u);
  const auto stored = json::parse(files[0]);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at("futureKey"), Json::parse(R"([1,{"a":null}])"));
}

TEST_F(NativeHostProcess, WithoutContainerAValidMessageIsRejectedByTheQueue) {
  HostOptions options;
  options.container = "";
  const HostRun run = runHost(frame(hello("r1")), options);
  ASSERT_EQ(run.exitCode, 0) << run.stderrText;
  const auto replies = run.replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["ok"], false);
  EXPECT_EQ(replies[0]["phase"], "rejected");
  EXPECT_EQ(replies[0]["error"],
            "Could not write the App Group command queue. Check both targets' App Group "
            "entitlement.");
}

TEST_F(NativeHostProcess, LongLivedPortGetsOneReplyPerMessageInOrder) {
  std::string input;
  for (int i = 0; i < 100; ++i)
    input += frame(i % 10 == 3 ? "{bad" : hello("r" + std::to_string(i)));
  const HostRun run = runHost(input, withContainer());
  ASSERT_EQ(run.exitCode, 0) << run.stderrText;
  const auto replies = run.replies();
  ASSERT_EQ(replies.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    if (i % 10 == 3) {
      EXPECT_EQ(replies[i]["error"], kInvalid);
    } else {
      EXPECT_EQ(replies[i]["requestId"], "r" + std::to_string(i));
    }
  }
  EXPECT_EQ(queueFiles().size(), 90u);
}

TEST_F(NativeHostProcess, LargeMessageIsQueuedWhole) {
  const std::string blob(1024 * 1024, 'b');
  const HostRun run = runHost(frame(hello("big", ",\"blob\":\"" + blob + "\"")), withContainer());
  ASSERT_EQ(run.exitCode, 0) << run.stderrText;
  const auto replies = run.replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["phase"], "queued");
  const auto files = queueFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(json::parse(files[0])->at("blob"), blob);
}

struct FaultCase {
  std::string name;
  std::string input;
  bool keepStdinOpen;
  bool exitsCleanly;
  std::vector<std::string> errors;  // "" for a queued reply
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

class NativeHostFraming : public NativeHostProcess,
                          public ::testing::WithParamInterface<FaultCase> {};

TEST_P(NativeHostFraming, EndsAsTheContractSays) {
  HostOptions options = withContainer();
  options.keepStdinOpen = GetParam().keepStdinOpen;
  const HostRun run = runHost(GetParam().input, options);
  ASSERT_FALSE(run.timedOut) << "host hung";
  ASSERT_TRUE(run.exitCode.has_value()) << "host died of a signal: " << run.stderrText;
  EXPECT_EQ(*run.exitCode == 0, GetParam().exitsCleanly) << *run.exitCode;
  const auto replies = run.replies();
  ASSERT_EQ(replies.size(), GetParam().errors.size());
  for (std::size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i].value("error", ""), GetParam().errors[i]) << i;
  }
  const auto queued = std::count(GetParam().errors.begin(), GetParam().errors.end(), "");
  EXPECT_EQ(queueFiles().size(), static_cast<std::size_t>(queued));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NativeHostFraming,
    ::testing::Values(
        FaultCase{"stdin closed at once", "", false, true, {}},
        FaultCase{"truncated header", frame(hello("r")).substr(0, 3), false, false, {kInvalid}},
        FaultCase{"truncated body", frame(hello("r")).substr(0, 20), false, false, {kInvalid}},
        FaultCase{"length 0", frame(""), false, true, {kInvalid}},
        FaultCase{"invalid JSON then a valid message",
                  frame("{\"type\":") + frame(hello("r")),
                  false,
                  true,
                  {kInvalid, ""}},
        // stdin stays open: the host must not wait for the announced body.
        FaultCase{"length 0xFFFFFFFF", header(0xFFFFFFFFu), true, false, {kInvalid}},
        FaultCase{"just over 64 MiB after a message",
                  frame(hello("r")) + header(kMaxIncomingMessage + 1) + "{}",
                  true,
                  false,
                  {"", kInvalid}}),
    [](const auto& info) { return std::to_string(info.index); });

TEST_F(NativeHostProcess, RefusingAHugeAnnouncedLengthAllocatesNothingOfIt) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit does not combine with the address sanitizer";
#endif
  HostOptions options = withContainer();
  options.keepStdinOpen = true;
  options.addressSpaceLimit = 512u * 1024 * 1024;
  const HostRun run = runHost(header(0xFFFFFFFFu), options);
  ASSERT_TRUE(run.exitCode.has_value()) << run.stderrText;
  EXPECT_NE(*run.exitCode, 0);
  ASSERT_EQ(run.replies().size(), 1u);
}

TEST_F(NativeHostProcess, ClosedStdoutEndsTheHostWithoutASignal) {
  HostOptions options = withContainer();
  options.closeStdout = true;
  const HostRun run = runHost(frame(hello("r1")) + frame(hello("r2")), options);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0) << run.stderrText;
}

TEST_F(NativeHostProcess, StopRequestEndsAWaitingHostCleanly) {
  for (const int stopSignal : {SIGTERM, SIGINT}) {
    HostOptions options = withContainer();
    options.keepStdinOpen = true;
    options.stopSignal = stopSignal;
    const HostRun run = runHost(frame(hello("r1")), options);
    ASSERT_FALSE(run.timedOut) << "host ignored signal " << stopSignal;
    EXPECT_EQ(run.exitCode, 0) << run.stderrText;
    EXPECT_EQ(run.replies().size(), 1u);
  }
}

TEST_F(NativeHostProcess, IgnoresTheArgumentsBrowsersPass) {
  const std::vector<std::vector<std::string>> browsers = {
      {},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/", "--parent-window=0"},
      {"/usr/lib/mozilla/native-messaging-hosts/com.cuewright.syncbridge.json",
       "cuewright@example.com"},
      {"--help", "--version"},
  };
  for (const auto& arguments : browsers) {
    HostOptions options = withContainer();
    options.arguments = arguments;
    const HostRun run = runHost(frame(hello("r1")), options);
    EXPECT_EQ(run.exitCode, 0) << run.stderrText;
    const auto replies = run.replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["phase"], "queued");
  }
}

TEST_F(NativeHostProcess, AnswersHelpAndVersionWhenAlone) {
  HostOptions options = withContainer();
  options.arguments = {"--version"};
  HostRun run = runHost("", options);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.stdoutBytes, "1.0.0\n");
  options.arguments = {"--help"};
  run = runHost("", options);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.stdoutBytes.find("Usage:"), std::string::npos);
}

}  // namespace
}  // namespace cuewright
