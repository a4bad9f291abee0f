#pragma once

namespace cuewright {

// --install-browser-hosts and --uninstall-browser-hosts: the current user's
// native messaging host manifests for the hosts installed beside this
// executable. Says what was done on stdout and errors on stderr; the result
// is the exit status.
int installBrowserHosts();
int uninstallBrowserHosts();

}  // namespace cuewright
