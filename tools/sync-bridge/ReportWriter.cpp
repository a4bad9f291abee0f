#include "ReportWriter.h"

#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace cuewright {

ReportWriter::ReportWriter(int fd)
    : fd_(fd), stopEvent_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), thread_([this] { run(); }) {}

ReportWriter::~ReportWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(stopEvent_, &one, sizeof one);
  thread_.join();
  if (stopEvent_ >= 0) ::close(stopEvent_);
}

bool ReportWriter::offer(std::string report) {
  bool replaced;
  {
    std::lock_guard lock(mutex_);
    replaced = next_.has_value();
    next_ = std::move(report);
  }
  changed_.notify_all();
  return !replaced;
}

void ReportWriter::run() {
  for (;;) {
    std::string report;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return stopping_ || next_; });
      if (stopping_) return;
      report = std::move(*next_);
      next_.reset();
    }
    if (!writeOut(report)) return;
  }
}

bool ReportWriter::writeOut(const std::string& report) {
  std::size_t done = 0;
  while (done < report.size()) {
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {stopEvent_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return true;  // cannot wait on it: this report is lost, not the next
    }
    if (fds[1].revents) return false;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return true;  // nobody reads it any more
    // Writable means room for PIPE_BUF bytes at least, so this write does
    // not wait, and the stop is seen between two of them.
    const std::size_t chunk = std::min<std::size_t>(report.size() - done, PIPE_BUF);
    const ssize_t n = ::write(fd_, report.data() + done, chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return true;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace cuewright
