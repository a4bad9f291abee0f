/*
 * Runs helper programs as child processes and exchanges length-prefixed messages with them over
 * pipes. A test starts a child, writes frames to input, reads replies from output, closes the
 * input to signal the end, and then waits for the exit status. The frame functions rest on the two
 * full-transfer loops, which hide short reads and writes.
 */
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace cuewright::testing {

// A child process on the given container, optionally with its stdin and
// stdout on pipes. Killed and reaped when the handle goes.
class ChildProcess {
 public:
  // The first argument must be the program's path, as posix_spawn does not search PATH. A failed
  // start shows only in started().
  ChildProcess(const std::vector<std::string>& arguments, const std::filesystem::path& container,
               bool withPipes) {
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (withPipes) {
      // Close-on-exec, so that no other child holds our ends open.
      if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
      // The copies made by dup2 lose close-on-exec, so the child keeps just its stdin and stdout.
      posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
      posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    }
    std::vector<std::string> environment = {"CUEWRIGHT_GROUP_CONTAINER=" + container.string()};
    // An inherited setting is dropped so that the child sees one value; 26 is the length of the
    // name with its equals sign.
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "CUEWRIGHT_GROUP_CONTAINER=", 26) != 0) environment.emplace_back(*e);
    }
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // If the parent kept the child's write end open, reading the output would never reach its end.
    if (withPipes) {
      ::close(input[0]);
      ::close(output[1]);
      stdin_ = input[1];
      stdout_ = output[0];
    }
  }
  ~ChildProcess() {
    closeInput();
    if (stdout_ >= 0) ::close(stdout_);
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  int input() const { return stdin_; }
  int output() const { return stdout_; }
  void closeInput() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void kill(int signal) {
    if (pid_ > 0 && !status_) ::kill(pid_, signal);  // never a reaped, maybe reused, pid
  }

  // The exit status, or nothing when it has not ended in time.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    // A reaped child cannot be waited for again, so its status is kept.
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Death by a signal follows the shell's convention: SIGKILL, 9, gives 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::optional<int> status_;
};

// A closed reader gives false only where SIGPIPE is ignored; by default the signal ends the
// process.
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

inline bool readFully(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Native messaging framing: a native-endian 32-bit length, then the bytes.
inline bool writeFrame(int fd, const std::string& body) {
  const std::uint32_t length = static_cast<std::uint32_t>(body.size());
  return writeFully(fd, &length, sizeof length) && writeFully(fd, body.data(), body.size());
}

// An end of stream in the length or in the body gives nullopt; a length of 0 gives an empty
// string.
inline std::optional<std::string> readFrame(int fd) {
  std::uint32_t length = 0;
  if (!readFully(fd, &length, sizeof length)) return std::nullopt;
  std::string body(length, '\0');
  if (!readFully(fd, body.data(), length)) return std::nullopt;
  return body;
}

}  // namespace cuewright::testing
