#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "WaitUntil.h"

namespace cuewright::testing {

// Where a child's standard stream goes.
enum class Stream {
  inherit,  // the test's own
  pipe,     // a pipe whose other end the test holds
  null,     // /dev/null
};

struct ProcessOptions {
  // arguments[0] is the program: a path, or a bare name looked up in PATH.
  std::vector<std::string> arguments = {};
  // Changes to the test's own environment: a value sets, nothing removes.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment = {};
  Stream input = Stream::inherit;
  Stream output = Stream::inherit;
  Stream error = Stream::inherit;
  std::optional<rlim_t> addressSpaceLimit = {};  // RLIMIT_AS of the child, in bytes

  ProcessOptions& set(std::string name, std::string value) {
    environment.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  ProcessOptions& unset(std::string name) {
    environment.emplace_back(std::move(name), std::nullopt);
    return *this;
  }
};

// What communicate() collected.
struct Communication {
  std::optional<int> status;  // as wait() gives it; nothing when killed at the bound
  std::string output;
  std::string error;
  bool timedOut = false;
};

// A built executable run by a test. The child is killed and reaped when the
// object goes, so a failing test leaves nothing running. Exit statuses are
// in the shell's form: the exit code, or 128 + the signal that ended it.
class ChildProcess {
 public:
  explicit ChildProcess(ProcessOptions options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The test's ends of the pipes; -1 for streams that are not piped.
  int input() const { return input_; }
  int output() const { return output_; }
  int error() const { return error_; }
  void closeInput();
  void closeOutput();

  // Sends a signal, unless the child has already been reaped (its pid may
  // belong to another process by then).
  void signal(int signal);

  // The exit status, or nothing when the child still runs after the bound.
  std::optional<int> wait(std::chrono::milliseconds bound = kWaitBound);
  bool running() { return !wait(std::chrono::milliseconds(0)); }
  // SIGTERM, then wait; a child still running at the bound is killed and
  // nothing is returned.
  std::optional<int> terminate(std::chrono::milliseconds bound = kWaitBound);

  // Everything on the piped stdout (or stderr) until the child closes it,
  // or what came within the bound.
  std::string readOutput(std::chrono::milliseconds bound = kWaitBound);
  std::string readError(std::chrono::milliseconds bound = kWaitBound);

  // Writes `input` to the piped stdin (closing it afterwards unless
  // keepInputOpen), collects stdout and stderr until both close, then waits
  // for the exit. A child still running at the bound is killed. onOutput sees
  // the output collected so far after each read from stdout.
  Communication communicate(std::string_view input, std::chrono::milliseconds bound = kWaitBound,
                            bool keepInputOpen = false,
                            const std::function<void(const std::string&)>& onOutput = {});

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int error_ = -1;
  std::optional<int> status_;
};

}  // namespace cuewright::testing
