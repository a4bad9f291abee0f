#include "platform/linux/qt/CuewrightSyncBridgeApp.h"

#include "bridge/BridgeModel.h"

namespace cuewright::qtui {

CuewrightSyncBridgeApp::CuewrightSyncBridgeApp(ModelFactory makeModel, ui::PlatformNames platform)
    : makeModel_(std::move(makeModel)), platform_(std::move(platform)) {}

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
