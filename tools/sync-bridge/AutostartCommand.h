#pragma once

namespace cuewright {

// --install-autostart and --uninstall-autostart: the current user's XDG
// autostart entry, starting this executable at login. Says what was done on
// stdout and errors on stderr; the result is the exit status.
int installAutostart();
int uninstallAutostart();

}  // namespace cuewright
