#pragma once

#include "bridge/DesktopServices.h"

namespace cuewright {

// The Qt clipboard as the general pasteboard. Needs a QGuiApplication (the
// window's QApplication); under a bare QCoreApplication, headless, there is
// no clipboard and both calls do nothing.
class QtClipboardPasteboard final : public Pasteboard {
 public:
  void clearContents() override;
  void setString(std::string_view text) override;
};

}  // namespace cuewright
