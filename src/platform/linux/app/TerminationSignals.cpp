/*
 * Carries signals out of their handler through a pipe: the handler writes the number as one byte,
 * and the main loop reads it and calls back in ordinary code. The pipe and the flag are
 * process-wide because a handler gets no object, so one watch at a time can exist.
 */
#include "platform/linux/app/TerminationSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace cuewright {
namespace {

int signalPipe[2] = {-1, -1};
std::atomic<bool> installed{false};

void onTerminationSignal(int signal) {
  // The handler may interrupt code about to read errno, which write() could change.
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

Result<std::unique_ptr<TerminationSignals>> TerminationSignals::watch(
    MainThreadScheduler& mainThread, std::function<void(int)> onSignal) {
  if (installed.exchange(true)) {
    return Error{.message = "cannot watch the termination signals: already watched"};
  }
  // Non-blocking, so that a full pipe cannot stall the handler; the pipe must exist before the
  // handlers are installed.
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    installed = false;
    return Error::fromErrno("cannot watch the termination signals: pipe");
  }
  std::unique_ptr<TerminationSignals> signals(new TerminationSignals);
  signals->onSignal_ = std::move(onSignal);
  signals->watch_ =
      mainThread.watchReadable(signalPipe[0], [raw = signals.get()] { raw->takeSignals(); });
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // On failure the destructor runs as the pointer goes: default actions return, the pipe closes
  // and the flag clears.
  if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0) {
    return Error::fromErrno("cannot watch the termination signals: sigaction");
  }
  return signals;
}

TerminationSignals::~TerminationSignals() {
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  watch_.reset();
  ::close(signalPipe[0]);
  ::close(signalPipe[1]);
  signalPipe[0] = signalPipe[1] = -1;
  installed = false;
}

void TerminationSignals::takeSignals() {
  unsigned char signals[64];
  // Up to 64 signals a call, one byte each; a failed read gives -1 and skips the loop.
  const ssize_t n = ::read(signalPipe[0], signals, sizeof signals);
  for (ssize_t i = 0; i < n; ++i) {
    if (onSignal_) onSignal_(signals[i]);
  }
}

}  // namespace cuewright
