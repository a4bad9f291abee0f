#pragma once

#include <optional>
#include <string>
#include <utility>

#include "bridge/DesktopServices.h"

namespace cuewright {

// Keystrokes to a process's window on the X display, as synthetic key
// events through libxdo. Each post opens its own short connection, so an X
// server that goes away between keystrokes costs nothing.
class XdoKeyPoster final : public KeyPoster {
 public:
  // The display to use; nothing means $DISPLAY.
  explicit XdoKeyPoster(std::optional<std::string> display = std::nullopt)
      : display_(std::move(display)) {}

  // Only keys with an X keysym here (111, F12) can be made.
  std::optional<KeyEvent> createKeyboardEvent(std::uint16_t virtualKey, bool keyDown) override;
  // To one window of the process: a visible one when it has any. A key
  // sent to every window would be pressed once per window. False when there
  // is no display, the process has no window, or the window went away.
  bool postToProcess(pid_t process, const KeyEvent& event) override;

  // The X keysym name of a Mac virtual key code, or nothing.
  static const char* keysymName(std::uint16_t virtualKey);

 private:
  std::optional<std::string> display_;
};

}  // namespace cuewright
