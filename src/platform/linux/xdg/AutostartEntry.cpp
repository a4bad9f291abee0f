/*
 * Builds the desktop entry that starts the bridge at login, and puts it in place or takes it away.
 * One path, worked out by autostartFile, serves both install and uninstall; each first asks lookAt
 * what is there now and acts on that, so the file on disk is the only state. The ownership key
 * ties them together: autostartEntry writes it as a line of its own, and uninstall deletes nothing
 * without it.
 */
#include "platform/linux/xdg/AutostartEntry.h"

#include <unistd.h>

#include <cerrno>

#include "config/BuildConfig.h"
#include "platform/linux/xdg/FileAtName.h"

namespace cuewright::xdg {

namespace fs = std::filesystem;
using Change = AutostartOutcome::Change;

namespace {
constexpr mode_t kEntryMode = 0644;
// Marks an entry as written by the bridge.
const std::string kOwnKey = std::string("X-Cuewright-Autostart=") + config::kBundleId;
}  // namespace

std::optional<fs::path> autostartFile(const std::optional<std::string>& home,
                                      const std::optional<std::string>& configHome) {
  fs::path config;
  // An empty or relative value falls through to home: "cfg" with home "/home/u" gives a path under
  // /home/u/.config.
  if (configHome && fs::path(*configHome).is_absolute()) {
    config = *configHome;
  } else if (home && fs::path(*home).is_absolute()) {
    config = fs::path(*home) / ".config";
  } else {
    return std::nullopt;
  }
  return config / "autostart" / (std::string(config::kBundleId) + ".desktop");
}

std::string execArgument(const std::string& path) {
  if (path.find_first_of(" \t\n\"'\\<>~|&;$*?#()`") == std::string::npos) return path;
  // Inside double quotes ", `, $ and \ take a backslash; the desktop file's
  // string escapes each backslash once more.
  std::string quoted = "\"";
  for (const char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  // This pass must run over the finished quoted text, to double the backslashes just added too:
  // a$b becomes "a\$b", then "a\\$b", and one backslash in the path ends up as four.
  for (const char c : quoted) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string autostartEntry(const fs::path& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.4\n"
         "Name=Cuewright Dave Rudira\n"
         "Comment=Lets a Cuewright page drive the workstation's transport and follow its MIDI "
         "Time Code\n"
         "Exec=" +
         execArgument(executable.string()) +
         "\n"
         "Icon=cuewright-sync-bridge\n"
         "Terminal=false\n"
         "StartupWMClass=cuewright-sync-bridge\n" +
         kOwnKey + "\n";
}

Result<AutostartOutcome> installAutostart(const fs::path& file, const fs::path& executable) {
  const std::string text = autostartEntry(executable);
  auto existing = lookAt(file);
  if (!existing) return existing.error();
  // A moved executable changes the Exec line, and a changed mode counts as well, so either causes
  // a rewrite. Whatever else lookAt finds, a link included, goes to replaceFile.
  if (existing->kind == FileAtName::Kind::file && existing->text == text &&
      existing->mode == kEntryMode) {
    return AutostartOutcome{Change::unchanged};
  }
  if (auto written = replaceFile(file, text, kEntryMode); !written) return written.error();
  return AutostartOutcome{Change::wrote};
}

Result<AutostartOutcome> uninstallAutostart(const fs::path& file) {
  auto existing = lookAt(file);
  if (!existing) return existing.error();
  switch (existing->kind) {
    case FileAtName::Kind::nothing:
      return AutostartOutcome{Change::absent};
    case FileAtName::Kind::link:
      return AutostartOutcome{Change::kept, "a symbolic link, not an entry written here"};
    case FileAtName::Kind::other:
      return AutostartOutcome{Change::kept, "not an autostart entry"};
    case FileAtName::Kind::file:
      break;
  }
  // The added newline lets the key match on the first line too; matching the whole line rejects a
  // longer identifier that merely begins with ours.
  if (("\n" + existing->text).find("\n" + kOwnKey + "\n") == std::string::npos) {
    return AutostartOutcome{Change::kept, "an entry not written by the bridge"};
  }
  // An entry that vanished since lookAt still counts as removed.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    return Error::fromErrno("cannot remove " + file.string());
  }
  removeEmptyFolders(file.parent_path(), file.parent_path().parent_path());
  return AutostartOutcome{Change::removed};
}

}  // namespace cuewright::xdg
