// cuewright-sync-bridge --install-browser-hosts and --uninstall-browser-hosts
// as a user runs them, on a temporary home folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "ChildProcess.h"
#include "TemporaryDirectory.h"
#include "config/BuildConfig.h"
#include "support/Json.h"

namespace cuewright::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A file that cannot be opened reads as an empty string, which then fails the caller's comparison
// or JSON parse.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Moves on by one character after each match, so overlapping matches count: "aa" is found twice in
// "aaa". The tests use it to count report lines by their first word.
std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Runs the built bridge with one option and a home folder inside a temporary directory, so the
// user's own browser settings are never touched. Tests change `environment` before calling run,
// then look at the report and at the files on disk.
class BrowserHostsOption : public ::testing::Test {
 protected:
  // The bridge path can be replaced, for the test that runs a copy in another folder. Stdout and
  // stderr are collected apart because a refusal must leave stdout empty.
  Communication run(const std::string& option, std::string bridge = CUEWRIGHT_SYNC_BRIDGE) {
    ProcessOptions options{.arguments = {std::move(bridge), option},
                           .input = Stream::null,
                           .output = Stream::pipe,
                           .error = Stream::pipe};
    // An entry without a value is passed on too, since that is how a variable of the test's own
    // environment is kept from the child.
    for (const auto& [name, value] : environment) options.environment.emplace_back(name, value);
    ChildProcess process(options);
    return process.communicate("");
  }
  // Valid while XDG_CONFIG_HOME is unset; a test that sets it spells out the path itself.
  fs::path chromium(const std::string& host) const {
    return home / ".config/chromium/NativeMessagingHosts" / (host + ".json");
  }
  // Lies directly under the home folder, so XDG_CONFIG_HOME does not move it.
  fs::path firefox(const std::string& host) const {
    return home / ".mozilla/native-messaging-hosts" / (host + ".json");
  }

  // The order of these members matters: home is built from temp, and environment from home.
  TemporaryDirectory temp{"cuewright-browser-hosts"};
  // Only a name at first. No folder is made here, so a test can prove that a refused run wrote
  // nothing by checking that home still does not exist.
  fs::path home = temp / "home";
  // The child's HOME and XDG_CONFIG_HOME (nothing: unset).
  std::map<std::string, std::optional<std::string>> environment{{"HOME", home.string()},
                                                                {"XDG_CONFIG_HOME", std::nullopt}};
  // The manifests must name the host programs in the bridge's own folder.
  const fs::path bin = fs::path(CUEWRIGHT_SYNC_BRIDGE).parent_path();
};

TEST_F(BrowserHostsOption, InstallsForThisUserThenFindsNothingToChange) {
  // Stands for a Chrome that has already run; without this folder Chrome is skipped.
  fs::create_directories(home / ".config/google-chrome");
  const auto first = run("--install-browser-hosts");
  ASSERT_EQ(first.status, 0) << first.error;
  EXPECT_EQ(first.error, "");
  // Three browsers (Chromium, Chrome and Firefox) with a command and an event manifest each make
  // six.
  EXPECT_EQ(countOf(first.output, "wrote "), 6u) << first.output;
  EXPECT_THAT(first.output, HasSubstr("wrote " + firefox(config::kEventHost).string() + "\n"));

  // One manifest of each kind is opened, the command one from Chromium and the event one from
  // Firefox, to check that each leads to its own program.
  const auto command = json::parse(readAll(chromium(config::kCommandHost)));
  ASSERT_TRUE(command);
  EXPECT_EQ((*command)["path"], (bin / "cuewright-native-host").string());
  const auto events = json::parse(readAll(firefox(config::kEventHost)));
  ASSERT_TRUE(events);
  EXPECT_EQ((*events)["path"], (bin / "cuewright-event-relay").string());
  // Firefox lists the extensions it admits by their ids under this key, where Chromium browsers
  // use allowed_origins.
  EXPECT_EQ((*events)["allowed_extensions"], json::Json::array({config::kGeckoId}));
  EXPECT_TRUE(fs::exists(home / ".config/google-chrome/NativeMessagingHosts" /
                         (std::string(config::kEventHost) + ".json")));

  // Nothing changed in between, so all six must be reported as unchanged and none written again.
  const auto second = run("--install-browser-hosts");
  ASSERT_EQ(second.status, 0) << second.error;
  EXPECT_EQ(countOf(second.output, "unchanged "), 6u) << second.output;
}

// Chrome's folder is written only where Chrome has made its own.
TEST_F(BrowserHostsOption, SkipsChromeWhereItHasNotRunAndSaysSo) {
  const auto installed = run("--install-browser-hosts");
  ASSERT_EQ(installed.status, 0) << installed.error;
  // Two manifests each for Chromium and Firefox, none for Chrome.
  EXPECT_EQ(countOf(installed.output, "wrote "), 4u) << installed.output;
  EXPECT_THAT(installed.output,
              HasSubstr("skipped Chrome: no " + (home / ".config/google-chrome").string() + " "));
  // Skipping must not create the folder either, or the next run would take Chrome for installed.
  EXPECT_FALSE(fs::exists(home / ".config/google-chrome"));
  EXPECT_TRUE(fs::exists(chromium(config::kCommandHost)));
}

TEST_F(BrowserHostsOption, ChromiumAndChromeFollowXdgConfigHome) {
  // The Chrome folder is made under the new location, because that is now where the bridge looks
  // for it.
  environment["XDG_CONFIG_HOME"] = (temp / "conf").string();
  fs::create_directories(temp / "conf/google-chrome");
  ASSERT_EQ(run("--install-browser-hosts").status, 0);
  EXPECT_TRUE(fs::exists(temp / "conf/chromium/NativeMessagingHosts" /
                         (std::string(config::kCommandHost) + ".json")));
  EXPECT_TRUE(fs::exists(temp / "conf/google-chrome/NativeMessagingHosts" /
                         (std::string(config::kCommandHost) + ".json")));
  // Nothing may go to the default place once the variable is set, while Firefox's manifests stay
  // under home.
  EXPECT_FALSE(fs::exists(home / ".config"));
  EXPECT_TRUE(fs::exists(firefox(config::kCommandHost)));
}

TEST_F(BrowserHostsOption, UninstallRemovesOursAndTheFoldersItEmptiedAndSaysWhatItLeft) {
  fs::create_directories(home / ".config/google-chrome");
  ASSERT_EQ(run("--install-browser-hosts").status, 0);
  // Replaces one of the six installed manifests with one for the same host name that leads to
  // another program. The uninstall must leave it as it is, byte for byte.
  const std::string foreign = R"({"name": "com.cuewright.syncbridge", "path": "/usr/bin/x"})";
  std::ofstream(firefox(config::kCommandHost)) << foreign;

  const auto removed = run("--uninstall-browser-hosts");
  ASSERT_EQ(removed.status, 0) << removed.error;
  // Five manifests, and the two NativeMessagingHosts folders they emptied.
  EXPECT_EQ(countOf(removed.output, "removed "), 7u) << removed.output;
  EXPECT_THAT(removed.output,
              HasSubstr("left alone " + firefox(config::kCommandHost).string() + ": it names"));
  EXPECT_EQ(readAll(firefox(config::kCommandHost)), foreign);
  EXPECT_FALSE(fs::exists(chromium(config::kCommandHost).parent_path()));
  // Only the NativeMessagingHosts folders go. The browsers' own folders stay, even when they are
  // left empty.
  EXPECT_TRUE(fs::is_directory(home / ".config/chromium"));
  EXPECT_TRUE(fs::is_directory(home / ".config/google-chrome"));
  // The Firefox folder still holds the foreign manifest.
  EXPECT_TRUE(fs::is_directory(firefox(config::kCommandHost).parent_path()));
}

TEST_F(BrowserHostsOption, RefusesWhenTheHostProgramsAreNotBesideIt) {
  // A bridge alone in a folder: a hard link, since the program's folder is
  // found through /proc/self/exe, which resolves symbolic links.
  const fs::path lonely = temp / "bin/cuewright-sync-bridge";
  // The folder holds nothing but the bridge, so both host programs are missing from it.
  fs::create_directories(lonely.parent_path());
  std::error_code ec;
  // A hard link cannot cross file systems, so where the build and the temporary folder are on
  // different ones the test is skipped, not failed.
  fs::create_hard_link(CUEWRIGHT_SYNC_BRIDGE, lonely, ec);
  if (ec) GTEST_SKIP() << "cannot link the bridge into " << temp.path() << ": " << ec.message();

  const auto refused = run("--install-browser-hosts", lonely.string());
  // Both missing programs must be named in one message, and no manifest may be written before the
  // check.
  EXPECT_NE(refused.status, 0);
  EXPECT_EQ(refused.output, "");
  EXPECT_THAT(refused.error, HasSubstr((temp / "bin/cuewright-native-host").string()));
  EXPECT_THAT(refused.error, HasSubstr((temp / "bin/cuewright-event-relay").string()));
  EXPECT_FALSE(fs::exists(home));
}

TEST_F(BrowserHostsOption, RefusesWithoutAHomeOrWithBridgeOptions) {
  // A relative path does not count as a home. This fails with status 1, whereas a bad combination
  // of options below gives 2.
  environment["HOME"] = "relative/home";
  const auto homeless = run("--install-browser-hosts");
  EXPECT_EQ(homeless.status, 1);
  EXPECT_THAT(homeless.error, HasSubstr("HOME"));

  // The options are put together by hand because run takes a single one. The second argument
  // differs in each row, so it identifies the row in a failure.
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"--install-browser-hosts", "--headless"},
           {"--uninstall-browser-hosts", "--demo"},
           {"--install-browser-hosts", "--uninstall-browser-hosts"}}) {
    ProcessOptions options{.arguments = {CUEWRIGHT_SYNC_BRIDGE},
                           .input = Stream::null,
                           .output = Stream::pipe,
                           .error = Stream::pipe};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    // A usable home this time, so that the refusal can only come from the arguments.
    options.set("HOME", home.string());
    ChildProcess process(options);
    const auto refused = process.communicate("");
    EXPECT_EQ(refused.status, 2) << arguments[1];
    EXPECT_THAT(refused.error, HasSubstr("--")) << arguments[1];
  }
  EXPECT_FALSE(fs::exists(home));
}

// The login entry, from the built bridge: it starts this very executable.
TEST_F(BrowserHostsOption, AutostartEntryIsWrittenAndRemovedForThisUser) {
  const fs::path entry = home / ".config/autostart" / (std::string(config::kBundleId) + ".desktop");
  const auto written = run("--install-autostart");
  ASSERT_EQ(written.status, 0) << written.error;
  EXPECT_EQ(written.output, "wrote " + entry.string() + "\n");
  // The newlines on both sides make this match a whole line, so extra arguments after the path
  // would fail it.
  EXPECT_THAT(readAll(entry), HasSubstr("\nExec=" + std::string(CUEWRIGHT_SYNC_BRIDGE) + "\n"));

  const auto removed = run("--uninstall-autostart");
  ASSERT_EQ(removed.status, 0) << removed.error;
  EXPECT_EQ(removed.output, "removed " + entry.string() + "\n");
  // The autostart folder was made by the install and is empty again, so it has to go as well.
  EXPECT_FALSE(fs::exists(entry.parent_path()));
}

}  // namespace
}  // namespace cuewright::testing
