#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/BuildConfig.h"
#include "extension/NativeMessageFraming.h"
#include "platform/linux/events/EventChannelFrames.h"
#include "platform/linux/events/EventSocket.h"

namespace cuewright::testing {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Socket paths must stay short, so these live directly under /tmp.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/cwev-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Waits for `done` with a generous deadline; real sockets and processes are
// not timed to the millisecond.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds deadline = 10s) {
  const auto end = SteadyClock::now() + deadline;
  while (!done()) {
    if (SteadyClock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Reads frames from a descriptor with a deadline, for either a relay socket
// or a relay process's stdout.
class FrameInbox {
 public:
  explicit FrameInbox(int fd) : fd_(fd) {}

  // The next body, or nothing at end of input or after the deadline.
  std::optional<std::string> next(std::chrono::milliseconds deadline = 10s) {
    const auto end = SteadyClock::now() + deadline;
    for (;;) {
      auto result = frames_.next();
      if (result.status == FrameAssembler::Status::message) return std::move(result.body);
      if (result.status == FrameAssembler::Status::tooLong || ended_) return std::nullopt;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) {
        ended_ = true;
      } else {
        frames_.append(std::string_view(buffer, static_cast<std::size_t>(n)));
      }
    }
  }

  // True when the peer closes (or resets) before the deadline, with no frame.
  bool closes(std::chrono::milliseconds deadline = 10s) { return !next(deadline) && ended_; }

 private:
  int fd_;
  FrameAssembler frames_{16 * 1024 * 1024};
  bool ended_ = false;
};

// A relay played by the test: connects, says hello, reads frames.
class RawRelay {
 public:
  explicit RawRelay(const std::filesystem::path& container,
                    std::optional<std::string> serves = std::string(config::kExtensionBundleId)) {
    auto connected = connectToEventSocket(eventSocketPath(container));
    if (!connected) return;
    fd_ = *connected;
    if (serves) FrameWriter(fd_).write(encodeRelayHello(*serves));
    inbox_.emplace(fd_);
  }
  ~RawRelay() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawRelay(const RawRelay&) = delete;
  RawRelay& operator=(const RawRelay&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  FrameInbox& inbox() { return *inbox_; }

 private:
  int fd_ = -1;
  std::optional<FrameInbox> inbox_;
};

// A child process with its stdin and stdout on pipes; killed if still running
// at the end.
class Subprocess {
 public:
  Subprocess(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::pair<std::string, std::string>>& env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    // Everything the child needs is built before fork: the test process has
    // threads, so the child may only make system calls.
    std::vector<std::string> argvText{program};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      bool replaced = false;
      for (const auto& [name, value] : env) replaced = replaced || entry.rfind(name + "=", 0) == 0;
      if (!replaced) envText.push_back(entry);
    }
    for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
    std::vector<char*> argv, envp;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    inbox_.emplace(stdout_);
  }

  ~Subprocess() {
    closeStdin();
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  FrameInbox& stdoutFrames() { return *inbox_; }
  int stdinFd() const { return stdin_; }
  void closeStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void closeStdout() {
    if (stdout_ >= 0) ::close(stdout_);
    stdout_ = -1;
  }
  // Raw stdout bytes until it closes (for --help and --version).
  std::string readAllStdout() {
    std::string all;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(stdout_, buffer, sizeof buffer)) > 0) all.append(buffer, n);
    return all;
  }

  // The exit code, or nothing if it is still running after the deadline (or
  // ended by a signal: -signal).
  std::optional<int> waitExit(std::chrono::milliseconds deadline = 10s) {
    if (status_) return status_;
    eventually(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
          return true;
        },
        deadline);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::optional<FrameInbox> inbox_;
  std::optional<int> status_;
};

}  // namespace cuewright::testing
