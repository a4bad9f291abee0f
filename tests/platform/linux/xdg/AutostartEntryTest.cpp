// The autostart entry on a temporary config folder.

#include "platform/linux/xdg/AutostartEntry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "TemporaryDirectory.h"
#include "config/BuildConfig.h"

namespace cuewright::xdg {
namespace {

namespace fs = std::filesystem;
using Change = AutostartOutcome::Change;
using ::testing::HasSubstr;

// A case without a file expects no path at all.
TEST(AutostartEntry, LivesInTheConfigFoldersAutostart) {
  const std::string name = std::string(config::kBundleId) + ".desktop";
  struct Case {
    std::optional<std::string> home, configHome;
    std::optional<fs::path> file;
  };
  // A relative configHome counts as unset and falls back to .config under home. A relative home is
  // no base either, so that case yields nothing.
  const Case cases[] = {
      {"/home/ada", std::nullopt, "/home/ada/.config/autostart/" + name},
      {"/home/ada", "/cfg", "/cfg/autostart/" + name},
      {"/home/ada", "relative", "/home/ada/.config/autostart/" + name},
      {"relative", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(autostartFile(c.home, c.configHome), c.file)
        << c.home.value_or("-") << " " << c.configHome.value_or("-");
  }
}

// Covers two layers of escaping: the quoting of an argument and the escaping of the string value
// that holds it.
TEST(AutostartEntry, QuotesAnExecPathOnlyWhereTheKeyNeedsIt) {
  EXPECT_EQ(execArgument("/usr/bin/cuewright-sync-bridge"), "/usr/bin/cuewright-sync-bridge");
  EXPECT_EQ(execArgument("/opt/cue wright/bin/b"), "\"/opt/cue wright/bin/b\"");
  // $ takes a backslash inside the quotes, and the backslash one more.
  EXPECT_EQ(execArgument("/opt/a$b/x"), "\"/opt/a\\\\$b/x\"");
  // The one backslash becomes two by the quoting rule, and the string escape doubles each of
  // those, which makes four in the file.
  EXPECT_EQ(execArgument("/opt/a\\b"), "\"/opt/a\\\\\\\\b\"");
}

class AutostartFiles : public ::testing::Test {
 protected:
  // A file that cannot be opened reads as an empty string, so a missing entry shows up as a failed
  // content check.
  static std::string contentsOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  testing::TemporaryDirectory temp{"cuewright-autostart"};
  // The test does not create config or autostart itself, so installing has to make the parent
  // folders. The member is built from temp and must stay declared after it.
  fs::path file = temp / "config/autostart/entry.desktop";
  fs::path bridge = "/usr/bin/cuewright-sync-bridge";
};

TEST_F(AutostartFiles, InstallsOnceThenRemovesItAndTheEmptyFolder) {
  auto first = installAutostart(file, bridge);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->change, Change::wrote);
  const std::string text = contentsOf(file);
  // The line breaks at both ends make this match a whole line, so a longer path or trailing
  // arguments would not pass.
  EXPECT_THAT(text, HasSubstr("\nExec=/usr/bin/cuewright-sync-bridge\n"));
  EXPECT_THAT(text, HasSubstr("\nStartupWMClass=cuewright-sync-bridge\n"));
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  // The mask drops the file type bits and keeps the permissions together with the set-id and
  // sticky bits.
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  // Nothing left over from the atomic write.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  // The same bridge path gives the same text, so the second install reports that nothing changed.
  auto again = installAutostart(file, bridge);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->change, Change::unchanged);

  auto removed = uninstallAutostart(file);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->change, Change::removed);
  // The emptied autostart folder goes, while its parent stays even though it is now empty too.
  EXPECT_FALSE(fs::exists(file.parent_path()));
  EXPECT_TRUE(fs::exists(temp / "config"));

  // Removing an entry that is not there is a success with its own outcome, not an error.
  auto absent = uninstallAutostart(file);
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->change, Change::absent);
}

TEST_F(AutostartFiles, LeavesWhatItDidNotWrite) {
  fs::create_directories(file.parent_path());
  const std::string theirs = "[Desktop Entry]\nType=Application\nExec=/usr/bin/other\n";
  std::ofstream(file) << theirs;
  std::ofstream(temp / "config/autostart/other.desktop") << theirs;
  const fs::path linked = temp / "config/autostart/linked.desktop";
  // The link's target is a genuine entry of ours. Its content would qualify for removal, so being
  // a link is what gets it kept.
  ASSERT_TRUE(installAutostart(temp / "ours.desktop", bridge));
  fs::create_symlink(temp / "ours.desktop", linked);

  for (const auto& path : {file, linked}) {
    auto kept = uninstallAutostart(path);
    ASSERT_TRUE(kept) << path;
    EXPECT_EQ(kept->change, Change::kept) << path;
    // symlink_status looks at the path itself, so this notices a deleted link even while its
    // target still exists.
    EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
  }
  EXPECT_EQ(contentsOf(file), theirs);

  // Installing replaces the foreign entry, then removing ours keeps the
  // folder, which still holds another.
  ASSERT_TRUE(installAutostart(file, bridge));
  // The entry now holds our text, so the path that was kept above is removed this time.
  auto removed = uninstallAutostart(file);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->change, Change::removed);
  EXPECT_TRUE(fs::exists(temp / "config/autostart/other.desktop"));
}

}  // namespace
}  // namespace cuewright::xdg
