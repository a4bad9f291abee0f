#include "platform/linux/app/XdgUrlOpener.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace cuewright {

std::optional<std::string> XdgUrlOpener::resolve(const std::string& program,
                                                 const char* searchPath) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  const std::string_view path = searchPath != nullptr ? searchPath : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(':', start);
    std::string directory(path.substr(start, end - start));
    if (directory.empty()) directory = ".";
    const std::string candidate = directory + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

Status XdgUrlOpener::start(std::string_view url) const {
  const auto path = resolve(program_, std::getenv("PATH"));
  if (!path)
    return Error{.message = "cannot open " + std::string(url) + ": " + program_ + " not found"};
  // Everything the children need is made here: after fork they only call
  // what is safe in a child of a threaded process.
  std::string argument(url);
  std::vector<char*> argv = {const_cast<char*>(path->c_str()), argument.data(), nullptr};
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return Error::fromErrno("cannot open /dev/null");

  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(devNull);
    return Error::fromErrno("cannot start " + *path, error);
  }
  if (child == 0) {
    // The middle process exits at once, so the opener is adopted by init.
    if (::fork() != 0) ::_exit(0);
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(devNull, STDOUT_FILENO);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);  // ignored signals would stay ignored across exec
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  ::close(devNull);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return {};
}

void XdgUrlOpener::open(std::string_view url) {
  if (const auto started = start(url); !started) {
    std::fprintf(stderr, "cuewright-sync-bridge: %s\n", started.error().message.c_str());
  }
}

}  // namespace cuewright
