/*
 * Starts a program with chosen standard streams and environment, exchanges data with it over pipes
 * and collects its exit status, with time limits on the waiting. The constructor does all the
 * setup and leaves pid_ at -1 if the start fails, which the other methods take as nothing to
 * signal or wait for. Once wait() has reaped the child, status_ holds the result, and from then on
 * no signal or waitpid uses that pid. communicate() drives all three pipes from one poll loop and
 * then relies on wait() for the exit.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace cuewright::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Close-on-exec from the start, so that no other child spawned meanwhile by
// another thread holds our ends open.
bool makePipe(int ends[2]) {
#ifdef __APPLE__
  if (::pipe(ends) != 0) return false;
  ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
  return true;
#else
  return ::pipe2(ends, O_CLOEXEC) == 0;
#endif
}

// Resetting to -1 makes a second close harmless, so the destructor can run after closeInput() or
// communicate() has already closed the same end.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The program's path, looking a bare name up in PATH as a shell would.
std::string resolve(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    std::string candidate(dirs.substr(0, colon));
    // An empty PATH entry means the current directory, so "/usr/bin::/bin" also tries "./program".
    candidate = (candidate.empty() ? "." : candidate) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return program;
}

std::vector<std::string> environmentFor(const ProcessOptions& options) {
  std::vector<std::string> result;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    bool changed = false;
    for (const auto& [name, value] : options.environment) {
      // The '=' check keeps a change to PATH from also matching an inherited PATHEXT=... entry.
      // Inherited entries that match are dropped here, and those with a new value are added back
      // below.
      changed = changed || (entry.size() > name.size() && entry.substr(0, name.size()) == name &&
                            entry[name.size()] == '=');
    }
    if (!changed) result.emplace_back(entry);
  }
  for (const auto& [name, value] : options.environment) {
    if (value) result.push_back(name + "=" + *value);
  }
  return result;
}

int shellStatus(int status) {
  // Exit code 3 stays 3, while death by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Appends what is readable now; false once the stream has ended.
bool readSome(int fd, std::string& sink) {
  char buffer[65536];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  // An interrupted or not yet ready read is no end of stream, so the caller keeps polling.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  sink.append(buffer, static_cast<std::size_t>(n));
  return true;
}

std::string readUntilClosed(int fd, std::chrono::milliseconds bound) {
  std::string text;
  const auto limit = SteadyClock::now() + bound;
  while (fd >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(limit - SteadyClock::now());
    if (left.count() <= 0) break;
    pollfd ready{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the remaining time is worked
    // out anew and ends the loop once used up.
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    if (!readSome(fd, text)) break;
  }
  return text;
}

}  // namespace

ChildProcess::ChildProcess(ProcessOptions options) {
  if (options.arguments.empty()) return;
  // Everything is prepared before the child exists: the test process has
  // threads, so a forked child may only make system calls.
  const std::string program = resolve(options.arguments.front());
  std::vector<std::string> environment = environmentFor(options);
  std::vector<char*> argv;
  // argv and envp only point into these strings, so neither vector may change until the child has
  // been started.
  for (auto& a : options.arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Per stream: the child's end, the test's end.
  int childEnd[3] = {-1, -1, -1};
  int testEnd[3] = {-1, -1, -1};
  const Stream streams[3] = {options.input, options.output, options.error};
  bool ready = true;
  for (int fd = 0; fd < 3; ++fd) {
    if (streams[fd] == Stream::pipe) {
      int ends[2];
      if (!makePipe(ends)) {
        ready = false;
        break;
      }
      // The child reads from stdin, so it gets the read end there, and the write end for stdout
      // and stderr.
      childEnd[fd] = fd == 0 ? ends[0] : ends[1];
      testEnd[fd] = fd == 0 ? ends[1] : ends[0];
    } else if (streams[fd] == Stream::null) {
      childEnd[fd] = ::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      ready = ready && childEnd[fd] >= 0;
    }
  }

  if (ready && options.addressSpaceLimit) {
    // posix_spawn cannot set a limit, so this child is forked.
    const rlimit limit{*options.addressSpaceLimit, *options.addressSpaceLimit};
    pid_ = ::fork();
    if (pid_ == 0) {
      for (int fd = 0; fd < 3; ++fd) {
        if (childEnd[fd] >= 0) ::dup2(childEnd[fd], fd);
      }
      ::setrlimit(RLIMIT_AS, &limit);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  } else if (ready) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copy.
    for (int fd = 0; fd < 3; ++fd) {
      // An inherited stream has -1 here and gets no action, so the child keeps the test's own
      // descriptor.
      if (childEnd[fd] >= 0) posix_spawn_file_actions_adddup2(&actions, childEnd[fd], fd);
    }
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  // The test must drop its copies of the child's ends: while it held a write end, reading the
  // output would never reach end of stream.
  for (int fd = 0; fd < 3; ++fd) closeFd(childEnd[fd]);
  if (pid_ <= 0) {
    pid_ = -1;
    for (int fd = 0; fd < 3; ++fd) closeFd(testEnd[fd]);
    return;
  }
  input_ = testEnd[0];
  output_ = testEnd[1];
  error_ = testEnd[2];
}

ChildProcess::~ChildProcess() {
  closeInput();
  closeOutput();
  closeFd(error_);
  // A set status_ means the child is already reaped, and its pid must not be used again.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void ChildProcess::closeInput() {
  closeFd(input_);
}

void ChildProcess::closeOutput() {
  closeFd(output_);
}

void ChildProcess::signal(int signal) {
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds bound) {
  if (status_ || pid_ <= 0) return status_;
  // waitpid has no time limit, so this polls with growing pauses of 200, 400, 800, 1600 and 3200
  // µs, then 5 ms each. The status is checked before the limit, so a bound of 0 still makes one
  // check.
  const auto limit = SteadyClock::now() + bound;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
    if (reaped == pid_) {
      status_ = shellStatus(status);
      return status_;
    }
    if (reaped < 0 && errno != EINTR) return std::nullopt;
    if (SteadyClock::now() >= limit) return std::nullopt;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
}

std::optional<int> ChildProcess::terminate(std::chrono::milliseconds bound) {
  signal(SIGTERM);
  if (auto status = wait(bound)) return status;
  signal(SIGKILL);
  // Reaps the killed child and records its status, though the caller gets nothing, which tells a
  // forced end from a voluntary one.
  wait();
  return std::nullopt;
}

std::string ChildProcess::readOutput(std::chrono::milliseconds bound) {
  return readUntilClosed(output_, bound);
}

std::string ChildProcess::readError(std::chrono::milliseconds bound) {
  return readUntilClosed(error_, bound);
}

Communication ChildProcess::communicate(std::string_view input, std::chrono::milliseconds bound,
                                        bool keepInputOpen,
                                        const std::function<void(const std::string&)>& onOutput) {
  Communication result;
  const auto limit = SteadyClock::now() + bound;
  std::size_t written = 0;
  // With a blocking pipe, a large input could stall this write while the child is itself stuck
  // writing output that nobody reads.
  if (input_ >= 0) ::fcntl(input_, F_SETFL, ::fcntl(input_, F_GETFL) | O_NONBLOCK);
  if (input.empty() && !keepInputOpen) closeInput();
  while ((output_ >= 0 || error_ >= 0) && SteadyClock::now() < limit) {
    pollfd fds[3];
    nfds_t count = 0;
    // Polled only while input remains, since an idle pipe is nearly always writable and would turn
    // the loop into a busy one.
    if (input_ >= 0 && written < input.size()) fds[count++] = {input_, POLLOUT, 0};
    if (output_ >= 0) fds[count++] = {output_, POLLIN, 0};
    if (error_ >= 0) fds[count++] = {error_, POLLIN, 0};
    // The 100 ms cap makes the loop look at the limit again even when the child is silent.
    if (::poll(fds, count, 100) <= 0) continue;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == input_) {
        const ssize_t n = ::write(input_, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        // The child stopped reading: the rest of the input is dropped.
        if (n < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
        if (written == input.size() && !keepInputOpen) closeInput();
      } else if (fds[i].fd == output_) {
        if (!readSome(output_, result.output)) closeOutput();
        // Also runs on the read that finds the end of the stream, with the text unchanged.
        if (onOutput) onOutput(result.output);
      } else if (!readSome(error_, result.error)) {
        closeFd(error_);
      }
    }
  }
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(limit - SteadyClock::now());
  // Past the limit the bound becomes 0, so a child that has just exited still reports its status.
  result.status = wait(std::max(left, std::chrono::milliseconds(0)));
  if (!result.status) {
    result.timedOut = true;
    signal(SIGKILL);
    wait();
  }
  // With keepInputOpen the pipe stays open until here, when the child has ended or been killed.
  closeInput();
  return result;
}

}  // namespace cuewright::testing
