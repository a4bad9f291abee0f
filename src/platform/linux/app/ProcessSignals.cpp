#include "platform/linux/app/ProcessSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace cuewright {
namespace {

constexpr int kWatched[] = {SIGINT, SIGTERM, SIGUSR1};

int signalPipe[2] = {-1, -1};
std::atomic<bool> installed{false};

void onWatchedSignal(int signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

Result<std::unique_ptr<ProcessSignals>> ProcessSignals::watch(MainThreadScheduler& mainThread,
                                                              std::function<void(int)> onSignal) {
  if (installed.exchange(true)) {
    return Error{.message = "cannot watch the signals: already watched"};
  }
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    installed = false;
    return Error::fromErrno("cannot watch the signals: pipe");
  }
  std::unique_ptr<ProcessSignals> signals(new ProcessSignals);
  signals->onSignal_ = std::move(onSignal);
  signals->watch_ =
      mainThread.watchReadable(signalPipe[0], [raw = signals.get()] { raw->takeSignals(); });
  struct sigaction action {};
  action.sa_handler = onWatchedSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : kWatched) {
    if (::sigaction(signal, &action, nullptr) != 0) {
      return Error::fromErrno("cannot watch the signals: sigaction");
    }
  }
  return signals;
}

ProcessSignals::~ProcessSignals() {
  for (const int signal : kWatched) ::signal(signal, SIG_DFL);
  watch_.reset();
  ::close(signalPipe[0]);
  ::close(signalPipe[1]);
  signalPipe[0] = signalPipe[1] = -1;
  installed = false;
}

void ProcessSignals::takeSignals() {
  unsigned char signals[64];
  const ssize_t n = ::read(signalPipe[0], signals, sizeof signals);
  for (ssize_t i = 0; i < n; ++i) {
    if (onSignal_) onSignal_(signals[i]);
  }
}

}  // namespace cuewright
