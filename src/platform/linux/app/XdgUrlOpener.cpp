/*
 * Opens a URL by starting a helper program as a separate process and not waiting for the result.
 * The program is looked up in PATH, spawned with the URL as its one argument, and reaped by a
 * detached thread. A success from start() means only that the process was started; open() writes a
 * failure to standard error and carries on.
 */
#include "platform/linux/app/XdgUrlOpener.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;

namespace cuewright {

std::optional<std::string> XdgUrlOpener::resolve(const std::string& program,
                                                 const char* searchPath) {
  if (program.empty()) return std::nullopt;
  // A name with a slash is taken as a path and not searched for or checked here.
  if (program.find('/') != std::string::npos) return program;
  const std::string_view path = searchPath != nullptr ? searchPath : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    // An empty entry means the current directory: for "/a::/b" and program x the candidates are
    // /a/x, ./x and /b/x. In the last entry end is npos, and substr takes what remains.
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
  // A copy, since argv needs writable, null-terminated text and a string_view promises neither. No
  // shell reads it, so characters such as & stay part of the URL.
  std::string argument(url);
  std::vector<char*> argv = {const_cast<char*>(path->c_str()), argument.data(), nullptr};

  posix_spawn_file_actions_t files;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&files);
  ::posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawnattr_init(&attributes);
  // The bridge blocks and ignores signals of its own; the opener starts
  // with none blocked and SIGPIPE at its default, in a session of its own.
  sigset_t none;
  sigset_t pipe;
  sigemptyset(&none);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &pipe);
  ::posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t child = 0;
  // Returns the error number itself instead of setting errno, hence the explicit argument below.
  const int error = ::posix_spawn(&child, argv[0], &files, &attributes, argv.data(), environ);
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&files);
  if (error != 0) return Error::fromErrno("cannot start " + *path, error);
  // Not waited for here: xdg-open may wait for the browser it starts.
  std::thread([child] {
    // Collects the exit status so that the ended child does not stay a zombie; an interrupted wait
    // is tried again.
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

void XdgUrlOpener::open(std::string_view url) {
  if (const auto started = start(url); !started) {
    std::fprintf(stderr, "cuewright-sync-bridge: %s\n", started.error().message.c_str());
  }
}

}  // namespace cuewright
