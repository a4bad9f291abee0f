/*
 * Blocks three signals so that they stay pending, then reads them from a signalfd when the
 * scheduler finds it readable and hands each number to the callback. The hold comes first, before
 * other threads start; watch() follows, and the destructor undoes both. A process-wide flag
 * refuses a second watch while one exists.
 */
#include "platform/linux/app/ProcessSignals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace cuewright {
namespace {

std::atomic<bool> installed{false};

sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&set, signal);
  return set;
}

}  // namespace

void ProcessSignals::holdInEveryThread() {
  const sigset_t set = watchedSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<std::unique_ptr<ProcessSignals>> ProcessSignals::watch(MainThreadScheduler& mainThread,
                                                              std::function<void(int)> onSignal) {
  // Tests and sets in one step, so of two callers at once only one goes on.
  if (installed.exchange(true)) {
    return Error{.message = "cannot watch the signals: already watched"};
  }
  holdInEveryThread();
  const sigset_t set = watchedSignals();
  const int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) {
    installed = false;
    return Error::fromErrno("cannot watch the signals: signalfd");
  }
  std::unique_ptr<ProcessSignals> signals(new ProcessSignals);
  signals->fd_ = fd;
  signals->onSignal_ = std::move(onSignal);
  // The raw pointer holds as long as the watch does, since the object owns the watch.
  signals->watch_ = mainThread.watchReadable(fd, [raw = signals.get()] { raw->takeSignals(); });
  return signals;
}

ProcessSignals::~ProcessSignals() {
  // Ends the watch before its descriptor is closed, so the loop is not left with a closed or
  // reused number.
  watch_.reset();
  ::close(fd_);
  // Signals from now on act as they would without the bridge (a second
  // Ctrl-C during shutdown ends it).
  const sigset_t set = watchedSignals();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  installed = false;
}

void ProcessSignals::takeSignals() {
  signalfd_siginfo received[8];
  // Takes up to eight records a read until none is left; the non-blocking read then fails and ends
  // the loop.
  for (;;) {
    const ssize_t n = ::read(fd_, received, sizeof received);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof received[0]; ++i) {
      if (onSignal_) onSignal_(static_cast<int>(received[i].ssi_signo));
    }
  }
}

}  // namespace cuewright
