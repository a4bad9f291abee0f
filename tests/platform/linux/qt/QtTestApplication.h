#pragma once

#include <stdlib.h>

#include <QApplication>
#include <QCoreApplication>
#include <chrono>

#include "WaitUntil.h"

namespace cuewright::testing {

// One QApplication for the test program, on the offscreen platform unless
// the environment names another.
inline QApplication& qtApplication() {
  static int argc = 1;
  static char name[] = "cuewright-ui-test";
  static char* argv[] = {name, nullptr};
  static QApplication* application = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    return new QApplication(argc, argv);
  }();
  return *application;
}

// Runs the event loop until done() holds, within the shared bound.
template <typename Done>
bool pumpUntil(Done&& done, std::chrono::nanoseconds bound = kWaitBound) {
  return waitUntil(std::forward<Done>(done), bound,
                   [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); });
}

inline void pumpEvents() {
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace cuewright::testing
