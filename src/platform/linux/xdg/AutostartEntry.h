#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/Error.h"

namespace cuewright::xdg {

// The XDG autostart entry that starts the bridge at login:
// <config>/autostart/<bundle id>.desktop, where <config> is XDG_CONFIG_HOME
// when it is an absolute path, else ~/.config.
std::optional<std::filesystem::path> autostartFile(const std::optional<std::string>& home,
                                                   const std::optional<std::string>& configHome);

// The entry's text, starting `executable`. It carries a key of our own, so
// that only an entry written here is ever removed.
std::string autostartEntry(const std::filesystem::path& executable);

// The Exec key's form of a path: quoted, with the characters the key
// reserves escaped, where it needs that.
std::string execArgument(const std::string& path);

struct AutostartOutcome {
  enum class Change { wrote, unchanged, removed, absent, kept } change;
  std::string note = {};  // why a file was kept
};

// Writes the entry atomically (mode 0644); the same bytes are left alone.
Result<AutostartOutcome> installAutostart(const std::filesystem::path& file,
                                          const std::filesystem::path& executable);
// Removes the file only when it is an entry written here; then the
// autostart folder too, once empty.
Result<AutostartOutcome> uninstallAutostart(const std::filesystem::path& file);

}  // namespace cuewright::xdg
