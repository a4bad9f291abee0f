#include "platform/linux/desktop/XdoKeyPoster.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

extern "C" {
#include <xdo.h>
}

namespace cuewright {
namespace {

struct KeyName {
  std::uint16_t virtualKey;
  const char* keysym;
};
// The Mac keyboard's virtual key codes the bridge posts.
constexpr KeyName kKeyNames[] = {{111, "F12"}};

struct XdoFree {
  void operator()(xdo_t* xdo) const { xdo_free(xdo); }
};
using Xdo = std::unique_ptr<xdo_t, XdoFree>;

// Xlib's default error handler ends the process, and a window that closes
// between the search and the key raises one. While a post runs, errors are
// counted instead: an error means the key went nowhere.
class XErrorTrap {
 public:
  XErrorTrap() : previous_(XSetErrorHandler(&XErrorTrap::count)) { errors_ = 0; }
  ~XErrorTrap() { XSetErrorHandler(previous_); }
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;
  int errors() const { return errors_; }

 private:
  static int count(Display*, XErrorEvent*) {
    ++errors_;
    return 0;
  }
  static thread_local int errors_;
  XErrorHandler previous_;
};
thread_local int XErrorTrap::errors_ = 0;

// The windows of the process, visible ones only when asked.
std::optional<Window> firstWindowOf(const xdo_t* xdo, pid_t process, bool onlyVisible) {
  xdo_search_t search{};
  search.pid = static_cast<int>(process);
  search.max_depth = -1;
  search.only_visible = onlyVisible ? 1 : 0;
  search.require = xdo_search_t::SEARCH_ALL;
  search.searchmask = SEARCH_PID | (onlyVisible ? SEARCH_ONLYVISIBLE : 0);
  search.limit = 1;
  Window* windows = nullptr;
  unsigned int count = 0;
  xdo_search_windows(xdo, &search, &windows, &count);
  std::optional<Window> found;
  if (windows != nullptr && count > 0) found = windows[0];
  std::free(windows);
  return found;
}

// Whether the window manager activates windows on request (_NET_ACTIVE_WINDOW
// among its _NET_SUPPORTED); without one, focusing is all there is.
bool activatesWindows(Display* display) {
  const Atom supported = XInternAtom(display, "_NET_SUPPORTED", True);
  const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", True);
  if (supported == None || active == None) return false;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, DefaultRootWindow(display), supported, 0, 1024, False, XA_ATOM,
                         &type, &format, &count, &after, &data) != Success ||
      data == nullptr) {
    return false;
  }
  const Atom* atoms = reinterpret_cast<const Atom*>(data);
  const bool found = format == 32 && std::find(atoms, atoms + count, active) != atoms + count;
  XFree(data);
  return found;
}

// Raises, activates and focuses the window, as a click on it would, so that
// a key through XTest (what a key press on the keyboard is) reaches it.
// False when it cannot take the focus (a window that is not shown).
bool bringToFront(const xdo_t* xdo, Window window) {
  xdo_raise_window(xdo, window);
  if (activatesWindows(xdo->xdpy) && xdo_activate_window(xdo, window) == XDO_SUCCESS) {
    // The window manager acts on its own time; a short bounded wait.
    for (int tries = 0; tries < 20; ++tries) {
      Window active = 0;
      if (xdo_get_active_window(xdo, &active) == XDO_SUCCESS && active == window) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  xdo_focus_window(xdo, window);
  XSync(xdo->xdpy, False);
  Window focused = 0;
  int revert = 0;
  XGetInputFocus(xdo->xdpy, &focused, &revert);
  return focused == window;
}

}  // namespace

bool XdoKeyPoster::isKeyName(std::string_view name) {
  const std::string text(name);
  return !text.empty() && XStringToKeysym(text.c_str()) != NoSymbol;
}

const char* XdoKeyPoster::keysymName(std::uint16_t virtualKey) {
  for (const KeyName& name : kKeyNames) {
    if (name.virtualKey == virtualKey) return name.keysym;
  }
  return nullptr;
}

std::optional<KeyEvent> XdoKeyPoster::createKeyboardEvent(std::uint16_t virtualKey, bool keyDown) {
  if (keysymName(virtualKey) == nullptr) return std::nullopt;
  return KeyEvent{virtualKey, keyDown};
}

bool XdoKeyPoster::postToProcess(pid_t process, const KeyEvent& event) {
  const char* keysym = event.keys.empty() ? keysymName(event.virtualKey) : event.keys.c_str();
  if (keysym == nullptr || process <= 0) return false;
  // libxdo would complain on stderr about a display that is not there.
  const char* display = display_ ? display_->c_str() : std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return false;
  const XErrorTrap trap;  // outlives the connection, whose close flushes errors too
  const Xdo xdo(xdo_new(display));
  if (!xdo) return false;
  auto window = firstWindowOf(xdo.get(), process, true);
  if (!window) window = firstWindowOf(xdo.get(), process, false);
  const bool focused = window && bringToFront(xdo.get(), *window);
  // A key typed down stays down on the server until released: a key-up is
  // typed even when its window went away (it then counts as not taken), so
  // that no Shift is left held.
  if (!focused && event.keyDown) return false;
  // To the focused window through XTest: a key sent to a window instead is
  // marked synthetic, and many applications ignore those.
  const int sent = event.keyDown
                       ? xdo_send_keysequence_window_down(xdo.get(), CURRENTWINDOW, keysym, 0)
                       : xdo_send_keysequence_window_up(xdo.get(), CURRENTWINDOW, keysym, 0);
  // The server's answer to the send: a window gone by then is an error.
  XSync(xdo->xdpy, False);
  return focused && sent == XDO_SUCCESS && trap.errors() == 0;
}

}  // namespace cuewright
