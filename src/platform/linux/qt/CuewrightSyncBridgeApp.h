#pragma once

#include <functional>
#include <memory>

#include "platform/linux/qt/ContentView.h"
#include "ui/WindowContent.h"

namespace cuewright {
class BridgeModel;
}

namespace cuewright::qtui {

// The installed program's name: its WM_CLASS, and its folder under share/.
inline constexpr const char* kProgramName = "cuewright-sync-bridge";

// Names the application to the desktop (WM_CLASS, the desktop entry) and sets
// the windows' icon. Needs a QApplication; the app does it before its window.
void identifyToTheDesktop();

// The application entry: one controller for the application's life, made
// on first use, and one window showing it. The controller runs its start-up
// before the window is built, so the window's first drawing already shows
// the MIDI ports or their failure. Needs a QApplication.
class CuewrightSyncBridgeApp {
 public:
  using ModelFactory = std::function<std::shared_ptr<BridgeModel>()>;

  explicit CuewrightSyncBridgeApp(ModelFactory makeModel,
                                  ui::PlatformNames platform = ui::thisPlatform());
  // The window goes first; the controller's teardown follows when its last
  // owner lets go.
  ~CuewrightSyncBridgeApp();
  CuewrightSyncBridgeApp(const CuewrightSyncBridgeApp&) = delete;
  CuewrightSyncBridgeApp& operator=(const CuewrightSyncBridgeApp&) = delete;

  const std::shared_ptr<BridgeModel>& model();
  // Builds the window scene on the controller and shows it.
  ContentView& showWindow();
  ContentView* window() const { return window_.get(); }

 private:
  ModelFactory makeModel_;
  ui::PlatformNames platform_;
  std::shared_ptr<BridgeModel> model_;
  std::unique_ptr<ContentView> window_;
};

}  // namespace cuewright::qtui
