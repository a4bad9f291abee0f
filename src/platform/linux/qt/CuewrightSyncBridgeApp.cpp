#include "platform/linux/qt/CuewrightSyncBridgeApp.h"

#include <QApplication>
#include <QIcon>
#include <filesystem>
#include <system_error>

#include "bridge/BridgeModel.h"
#include "config/BuildConfig.h"

namespace cuewright::qtui {

namespace {

namespace fs = std::filesystem;

// The application's icon beside this executable (share/ next to bin/, in the
// build tree as installed), else the one the icon theme has under its name.
QIcon applicationIcon() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path icon = self.parent_path().parent_path() / "share" / kProgramName / "Icon.svg";
    if (fs::is_regular_file(icon, ec)) return QIcon(QString::fromStdString(icon.string()));
  }
  return QIcon::fromTheme(QString::fromUtf8(kProgramName));
}

}  // namespace

void identifyToTheDesktop() {
  // The window's WM_CLASS class is the application name: the desktop entry's
  // StartupWMClass names it, so a desktop ties the window to its launcher
  // whatever name the program was started by. Wayland's app ID is the
  // desktop entry's name.
  QCoreApplication::setApplicationName(QString::fromUtf8(kProgramName));
  QGuiApplication::setDesktopFileName(QString::fromUtf8(config::kBundleId));
  QApplication::setWindowIcon(applicationIcon());
}

CuewrightSyncBridgeApp::CuewrightSyncBridgeApp(ModelFactory makeModel, ui::PlatformNames platform)
    : makeModel_(std::move(makeModel)), platform_(std::move(platform)) {
  identifyToTheDesktop();
}

CuewrightSyncBridgeApp::~CuewrightSyncBridgeApp() {
  window_.reset();
}

const std::shared_ptr<BridgeModel>& CuewrightSyncBridgeApp::model() {
  if (!model_) model_ = makeModel_();
  return model_;
}

ContentView& CuewrightSyncBridgeApp::showWindow() {
  if (!window_) window_ = std::make_unique<ContentView>(model(), platform_);
  window_->show();
  return *window_;
}

}  // namespace cuewright::qtui
