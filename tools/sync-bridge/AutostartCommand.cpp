/*
 * Puts the running executable into the current user's autostart folder or takes it out again, and
 * turns the outcome into one line of text and an exit status. Both commands look up the entry's
 * path first and stop with status 1 when there is none. The xdg functions do the work on the file,
 * and report() words their outcome.
 */
#include "AutostartCommand.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "CommandSupport.h"
#include "platform/linux/xdg/AutostartEntry.h"

namespace cuewright {
namespace {

namespace fs = std::filesystem;
using Change = xdg::AutostartOutcome::Change;

std::optional<fs::path> entryFile() {
  auto file =
      xdg::autostartFile(environmentVariable("HOME"), environmentVariable("XDG_CONFIG_HOME"));
  if (!file)
    complainAsBridge("HOME is not set to an absolute folder, so the autostart folder is unknown");
  return file;
}

// Nothing to remove and an entry left alone still count as success; only an error gives 1.
int report(const Result<xdg::AutostartOutcome>& outcome, const fs::path& file) {
  if (!outcome) {
    complainAsBridge(outcome.error().message);
    return 1;
  }
  switch (outcome->change) {
    case Change::wrote:
      std::printf("wrote %s\n", file.c_str());
      break;
    case Change::unchanged:
      std::printf("unchanged %s\n", file.c_str());
      break;
    case Change::removed:
      std::printf("removed %s\n", file.c_str());
      break;
    case Change::absent:
      std::printf("nothing to remove at %s\n", file.c_str());
      break;
    case Change::kept:
      std::printf("left alone %s: %s\n", file.c_str(), outcome->note.c_str());
      break;
  }
  return 0;
}

}  // namespace

int installAutostart() {
  const auto file = entryFile();
  if (!file) return 1;
  std::error_code ec;
  // The kernel's link names the running binary whatever argv[0] or the working directory says.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    complainAsBridge("cannot find this program (/proc/self/exe): " + ec.message());
    return 1;
  }
  return report(xdg::installAutostart(*file, self), *file);
}

int uninstallAutostart() {
  const auto file = entryFile();
  if (!file) return 1;
  return report(xdg::uninstallAutostart(*file), *file);
}

}  // namespace cuewright
