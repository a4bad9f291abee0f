/*
 * Runs work on Qt's event loop by tying queued calls, timers and socket notifiers to one context
 * object that lives on the main thread. Work from other threads enters through post(), whose mutex
 * guards the context; a delayed task from elsewhere is first posted and starts its timer there.
 * Destroying the context drops what is still pending.
 */
#include "platform/linux/app/QtMainThreadScheduler.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <limits>

namespace cuewright {
namespace {

class NotifierWatch final : public ReadableWatch {
 public:
  NotifierWatch(QSocketNotifier* notifier, std::shared_ptr<bool> alive)
      : notifier_(notifier), alive_(std::move(alive)) {}
  ~NotifierWatch() override {
    *alive_ = false;
    // Null when the scheduler went first: its context owns the notifier and has deleted it.
    if (notifier_) {
      notifier_->setEnabled(false);
      // Maybe inside its own signal: deleted by the loop, or with the
      // scheduler's context at the latest.
      notifier_->deleteLater();
    }
  }

 private:
  QPointer<QSocketNotifier> notifier_;
  // Shared with the notifier's callback, which may outlast this watch until the loop deletes the
  // notifier.
  std::shared_ptr<bool> alive_;
};

}  // namespace

QtMainThreadScheduler::QtMainThreadScheduler()
    : mainThread_(QThread::currentThread()), context_(std::make_unique<QObject>()) {}

QtMainThreadScheduler::~QtMainThreadScheduler() {
  std::lock_guard lock(mutex_);
  context_.reset();  // drops the events still queued for it
}

bool QtMainThreadScheduler::onMainThread() const {
  return QThread::currentThread() == mainThread_;
}

void QtMainThreadScheduler::post(std::function<void()> work) {
  // Held only while the call is queued, not while it runs, so the work may itself post.
  std::lock_guard lock(mutex_);
  if (!context_) return;
  QMetaObject::invokeMethod(
      context_.get(), [work = std::move(work)] { work(); }, Qt::QueuedConnection);
}

void QtMainThreadScheduler::startTimer(std::chrono::nanoseconds delay, std::function<void()> work) {
  // Rounded up so that a timer is not asked for less than the delay: 90.2 ms becomes 91. A
  // negative delay becomes 0, and one beyond int's range is cut to its maximum.
  const auto ms =
      std::clamp<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(delay).count(), 0,
                               std::numeric_limits<int>::max());
  // Precise: the second step of a play is due 90 ms after its locate.
  QTimer::singleShot(static_cast<int>(ms), Qt::PreciseTimer, context_.get(), std::move(work));
}

TaskHandle QtMainThreadScheduler::postAfter(std::chrono::nanoseconds delay,
                                            std::function<void()> work) {
  // Shared by the handle and the task. Once it is set the timer still fires, but the work is
  // skipped.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto guarded = [cancelled, work = std::move(work)] {
    if (!cancelled->load()) work();
  };
  if (onMainThread()) {
    startTimer(delay, std::move(guarded));
  } else {
    // The timer is started where the loop runs.
    post([this, delay, guarded = std::move(guarded)]() mutable {
      // The delay counts from here, so time spent in the queue adds to it. The scheduler still
      // exists, because queued calls go with its context.
      startTimer(delay, std::move(guarded));
    });
  }
  return TaskHandle(cancelled);
}

std::unique_ptr<ReadableWatch> QtMainThreadScheduler::watchReadable(
    int fd, std::function<void()> onReadable) {
  auto alive = std::make_shared<bool>(true);
  auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, context_.get());
  QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                   [alive, onReadable = std::move(onReadable)] {
                     if (*alive) onReadable();
                   });
  return std::make_unique<NotifierWatch>(notifier, alive);
}

}  // namespace cuewright
