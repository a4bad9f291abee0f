/*
 * Tells trust by a trial: each call opens the X display named by DISPLAY and closes it at once,
 * keeping no result.
 */
#include "platform/linux/app/DisplayAccessibilityTrust.h"

#include <X11/Xlib.h>

#include <cstdlib>

namespace cuewright {

bool DisplayAccessibilityTrust::isProcessTrusted() const {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return false;
  Display* connection = XOpenDisplay(display);
  if (connection == nullptr) return false;
  XCloseDisplay(connection);
  return true;
}

}  // namespace cuewright
