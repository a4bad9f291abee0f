#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cuewright {

// One keyboard event, made for posting to another process.
struct KeyEvent {
  std::uint16_t virtualKey = 0;
  bool keyDown = false;
  // A key sequence by the platform's key names ("shift+r") in place of the
  // virtual key; empty: the virtual key.
  std::string keys = {};

  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// Keystrokes to another application's process.
class KeyPoster {
 public:
  virtual ~KeyPoster() = default;
  // The event of the key going down or up; nothing when the system cannot
  // make one.
  virtual std::optional<KeyEvent> createKeyboardEvent(std::uint16_t virtualKey, bool keyDown) = 0;
  // Hands the event to the process; false when nothing of the process took
  // it (a process without a window, say). Does not wait for the process to
  // act on it.
  virtual bool postToProcess(pid_t process, const KeyEvent& event) = 0;
};

// The general pasteboard, as plain text.
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  virtual void clearContents() = 0;
  virtual void setString(std::string_view text) = 0;
};

}  // namespace cuewright
