#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace cuewright::testing {

// Runs `body` in a child process that has a mount namespace of its own, in
// which `mountPoint` (an existing folder) is a fresh tmpfs of `bytes`, private
// to this user. Such a file system fills up or turns read-only without
// touching anything outside the test. The result is the text `body` returns;
// nothing when namespaces are refused here (not root, and no user
// namespaces), so the caller can skip.
inline std::optional<std::string> inSmallFileSystem(const std::filesystem::path& mountPoint,
                                                    std::size_t bytes,
                                                    const std::function<std::string()>& body) {
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) return std::nullopt;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(channel[0]);
    const auto writeFile = [](const char* path, const std::string& text) {
      const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
      const bool ok =
          fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return ok;
    };
    bool entered = ::unshare(CLONE_NEWNS) == 0;
    if (!entered && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
      entered = writeFile("/proc/self/setgroups", "deny") &&
                writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
                writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (!entered || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      ::_exit(77);
    }
    const std::string result = body();
    const bool sent =
        ::write(channel[1], result.data(), result.size()) == static_cast<ssize_t>(result.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(channel[1]);
  std::string result;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(channel[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(channel[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child process failed";
  return result;
}

// Fills the file system that holds `directory` until it refuses more.
inline void fillUp(const std::filesystem::path& directory) {
  const int fd = ::open((directory / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string block(4096, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  while (::write(fd, block.data(), 1) > 0) {
  }
  ::close(fd);
}

}  // namespace cuewright::testing
