#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/DesktopServices.h"

namespace cuewright {

// Keystrokes to a process's window on the X display through libxdo: the
// window raised and focused, the key faked through XTest as the keyboard's
// would be. Each post opens its own short connection, so an X server that
// goes away between keystrokes costs nothing.
class XdoKeyPoster final : public KeyPoster {
 public:
  // The display to use; nothing means $DISPLAY.
  explicit XdoKeyPoster(std::optional<std::string> display = std::nullopt)
      : display_(std::move(display)) {}

  // Only keys with an X keysym here (111, F12) can be made. An event with a
  // key sequence ("shift+r") presses its keys in order and releases them.
  std::optional<KeyEvent> createKeyboardEvent(std::uint16_t virtualKey, bool keyDown) override;
  // To one window of the process, a shown one when it has any, raised and
  // focused first. A key sent to every window would be pressed once per
  // window. False when there is no display, the process has no window, its
  // window cannot take the focus (none is shown) or went away.
  bool postToProcess(pid_t process, const KeyEvent& event) override;

  // The X keysym name of a Mac virtual key code, or nothing.
  static const char* keysymName(std::uint16_t virtualKey);
  // Whether X knows a key by this name ("F12", "r", "Return").
  static bool isKeyName(std::string_view name);

 private:
  std::optional<std::string> display_;
};

}  // namespace cuewright
