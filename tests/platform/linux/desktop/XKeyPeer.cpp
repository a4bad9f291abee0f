// A stand-in for the workstation on an X display: one mapped window and one
// unmapped window, both marked with this process's id, each printing the
// keys it receives ("shown down F12", "hidden up F12"; "shown down shift+R"
// with Shift held; " synthetic" after a key sent as an event, not typed). Prints "ready" once
// the shown window is mapped. With --without-windows it only holds a
// connection to the display (a workstation that has no window yet) and
// prints "ready" once that is open.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

Window markedWindow(Display* display, Atom pidAtom) {
  const Window window =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 64, 64, 0, 0, 0);
  const long pid = ::getpid();
  XChangeProperty(display, window, pidAtom, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XSelectInput(display, window, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
  return window;
}

}  // namespace

int main(int argc, char** argv) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "x-key-peer: cannot open the display\n");
    return 2;
  }
  if (argc > 1 && std::strcmp(argv[1], "--without-windows") == 0) {
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
  const Window hidden = markedWindow(display, pidAtom);
  const Window shown = markedWindow(display, pidAtom);
  XMapWindow(display, shown);
  XFlush(display);

  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    const char* which = event.xany.window == shown ? "shown" : "hidden";
    if (event.type == MapNotify && event.xmap.window == shown) {
      std::printf("ready\n");
    } else if (event.type == KeyPress || event.type == KeyRelease) {
      KeySym keysym = NoSymbol;
      char text[16];
      XLookupString(&event.xkey, text, sizeof text, &keysym, nullptr);
      const char* name = XKeysymToString(keysym);
      std::printf("%s %s %s%s%s\n", which, event.type == KeyPress ? "down" : "up",
                  (event.xkey.state & ShiftMask) ? "shift+" : "", name != nullptr ? name : "?",
                  event.xkey.send_event ? " synthetic" : "");
    }
    std::fflush(stdout);
    (void)hidden;
  }
}
