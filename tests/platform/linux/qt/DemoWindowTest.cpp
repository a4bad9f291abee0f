// The window while the in-process workstation simulator rolls: a real Qt
// main loop and real time, the controller on the loopback MIDI ports.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QLabel>
#include <filesystem>

#include "BridgeFixture.h"
#include "QtTestApplication.h"
#include "midi/sim/LoopbackWorkstation.h"
#include "platform/linux/app/QtMainThreadScheduler.h"
#include "platform/linux/qt/CuewrightSyncBridgeApp.h"

namespace cuewright::qtui {
namespace {

using namespace cuewright::testing;

// The controller is started by creating the bridge. The command then goes through the queue as a
// web page would send it, and the labels are read back from real widgets.
TEST(DemoWindow, ShowsTheRunningTimecode) {
  // Qt aborts when a widget is built before the application object exists, so this call comes
  // first. Its return value is not needed.
  qtApplication();
  const Clock& clock = SystemClock::instance();
  auto scheduler = std::make_shared<QtMainThreadScheduler>();
  FakeCommandQueue queue(clock);
  BridgeDoubles doubles;
  doubles.applications.applications = {{std::nullopt, std::string("Pro Tools"), 4242}};
  LoopbackPortsFactory ports(*scheduler, clock);
  dawsim::LoopbackWorkstation workstation(ports.loopback, clock, {});

  // Counts factory calls. Still being 1 after the model is read shows that the app keeps the model
  // it made rather than building another.
  int made = 0;
  CuewrightSyncBridgeApp app([&] {
    ++made;
    return BridgeModel::create(doubles.servicesWith(scheduler, clock, queue, ports));
  });
  ContentView& window = app.showWindow();
  // The controller was made, and started, before the window.
  EXPECT_EQ(made, 1);
  EXPECT_TRUE(app.model()->published().bridgeReady);
  EXPECT_EQ(made, 1);

  BridgeCommand configure;
  configure.type = "configure";
  configure.mode = "cuewright-master";
  configure.clientId = "tab-1";
  configure.sessionId = "session-1";
  configure.requestId = "cfg-1";
  configure.protocolVersion = 2;
  configure.timebase = BridgeTimebasePayload{24, 1, 24, false};
  queue.add(configure);
  doubles.wakeUp.post();

  // The name has to be the object name of a QLabel inside the window, because the cast result is
  // dereferenced directly.
  const auto label = [&](const char* name) {
    return dynamic_cast<QLabel*>(window.findChild<QWidget*>(name))->text().toStdString();
  };
  // Waits in two steps: keep the first real timecode shown, then wait for a different one. A
  // display that appears but stands still therefore runs into the bound.
  std::string first;
  ASSERT_TRUE(pumpUntil([&] {
    const auto& state = app.model()->published();
    if (!state.mtcRunning || label("timecode").starts_with("--")) return false;
    if (first.empty()) first = label("timecode");
    return label("timecode") != first;
  }));
  // One more pass of the event loop lets updates still queued reach the other labels before they
  // are read.
  pumpEvents();
  EXPECT_EQ(label("timecodeStatus"), "Receiving");
  EXPECT_EQ(label("statusHeadline"), "Ready to sync");
  EXPECT_EQ(label("timebase"), "24.000 NDF");

  const std::filesystem::path folder = CUEWRIGHT_UI_ARTEFACTS;
  std::filesystem::create_directories(folder);
  EXPECT_TRUE(
      window.grab().toImage().save(QString::fromStdString((folder / "demo-running.png").string())));
}

}  // namespace
}  // namespace cuewright::qtui
