/*
 * Checks the native messaging manifests that let browser extensions start the two host programs,
 * from the text of one manifest to the full set for a list of folders. The first test fixes the
 * order of the host table, which commandHost() and later index checks lean on. Manifest text is
 * parsed back to JSON before its keys are compared, so those comparisons do not depend on layout.
 * The set tests then combine hosts and folders and pass the results to isOurManifest, which
 * decides ownership by name and path. Nothing here is written to disk: folders and programs are
 * plain paths.
 */
#include "platform/linux/browser/BrowserHostManifests.h"

#include <gtest/gtest.h>

#include "config/BuildConfig.h"
#include "support/Json.h"

namespace cuewright::browserhosts {
namespace {

namespace fs = std::filesystem;

const NativeHostProgram& commandHost() {
  return nativeHostPrograms()[0];
}

// Failures are recorded with EXPECT because ASSERT needs a function returning void; the caller
// then goes on with an empty value.
json::Json parsed(const Result<std::string>& text) {
  EXPECT_TRUE(text) << (text ? "" : text.error().message);
  if (!text) return {};
  auto value = json::parse(text.value());
  EXPECT_TRUE(value);
  return value ? *value : json::Json{};
}

TEST(BrowserHostPrograms, EachHostHasItsExecutable) {
  ASSERT_EQ(nativeHostPrograms().size(), 2u);
  EXPECT_EQ(nativeHostPrograms()[0].name, config::kCommandHost);
  EXPECT_EQ(nativeHostPrograms()[0].executable, "cuewright-native-host");
  EXPECT_EQ(nativeHostPrograms()[1].name, config::kEventHost);
  EXPECT_EQ(nativeHostPrograms()[1].executable, "cuewright-event-relay");
}

TEST(BrowserHostManifestText, ChromiumStyleAllowsTheExtensionOrigin) {
  const auto text = manifestText(commandHost(), ManifestStyle::chromium, "/usr/bin/x");
  const auto manifest = parsed(text);
  EXPECT_EQ(manifest["name"], config::kCommandHost);
  EXPECT_EQ(manifest["path"], "/usr/bin/x");
  EXPECT_EQ(manifest["type"], "stdio");
  EXPECT_TRUE(manifest["description"].is_string());
  // The origin ends with a slash, which Chromium's allowed_origins format requires.
  EXPECT_EQ(manifest["allowed_origins"], json::Json::array({std::string("chrome-extension://") +
                                                            config::kChromiumExtensionId + "/"}));
  EXPECT_FALSE(manifest.contains("allowed_extensions"));
  // One line per key, ending with a newline, the name first.
  ASSERT_TRUE(text);
  // rfind with position 0 can match at the start alone, so this is a starts-with test.
  EXPECT_EQ(text.value().rfind("{\n  \"name\": ", 0), 0u) << text.value();
  EXPECT_EQ(text.value().back(), '\n');
}

TEST(BrowserHostManifestText, FirefoxStyleAllowsTheGeckoId) {
  const auto manifest = parsed(manifestText(commandHost(), ManifestStyle::firefox, "/usr/bin/x"));
  EXPECT_EQ(manifest["allowed_extensions"], json::Json::array({config::kGeckoId}));
  EXPECT_FALSE(manifest.contains("allowed_origins"));
}

TEST(BrowserHostManifestText, PathsAreKeptExactlyOrRefused) {
  // Characters JSON escapes, and non-ASCII text, survive a browser's reading.
  for (const std::string path :
       {"/opt/cuewright sync/bin/h", "/opt/a\"b\\c/h", "/home/s\u00F8ren/bin/h"}) {
    EXPECT_EQ(parsed(manifestText(commandHost(), ManifestStyle::chromium, path))["path"], path);
  }
  EXPECT_FALSE(manifestText(commandHost(), ManifestStyle::chromium, "bin/h"));
  // The byte 0xFF occurs in no valid UTF-8 text, so this path could not be written to JSON
  // unchanged.
  EXPECT_FALSE(manifestText(commandHost(), ManifestStyle::chromium, "/opt/\xFF/h"));
}

TEST(BrowserHostFolders, UserFoldersFollowHomeAndAnAbsoluteXdgConfigHome) {
  struct Case {
    std::optional<std::string> xdg;
    fs::path config;
  };
  const Case cases[] = {
      {std::nullopt, "/home/u/.config"},
      {"/srv/conf", "/srv/conf"},
      {"relative/conf", "/home/u/.config"},  // ignored, as the base directory rules say
      {"", "/home/u/.config"},
  };
  for (const auto& c : cases) {
    const auto folders = userManifestFolders("/home/u", c.xdg);
    ASSERT_EQ(folders.size(), 3u);
    EXPECT_EQ(folders[0].folder, c.config / "chromium/NativeMessagingHosts");
    EXPECT_EQ(folders[0].style, ManifestStyle::chromium);
    EXPECT_EQ(folders[1].folder, c.config / "google-chrome/NativeMessagingHosts");
    EXPECT_EQ(folders[1].style, ManifestStyle::chromium);
    // The Firefox folder hangs off the home folder itself: with xdg "/srv/conf" the other two move
    // there and this one stays.
    EXPECT_EQ(folders[2].folder, fs::path("/home/u/.mozilla/native-messaging-hosts"));
    EXPECT_EQ(folders[2].style, ManifestStyle::firefox);
  }
}

TEST(BrowserHostFolders, SystemFoldersSitUnderTheRoot) {
  const auto onSystem = systemManifestFolders();
  ASSERT_EQ(onSystem.size(), 3u);
  EXPECT_EQ(onSystem[0].folder, fs::path("/etc/chromium/native-messaging-hosts"));
  EXPECT_EQ(onSystem[1].folder, fs::path("/etc/opt/chrome/native-messaging-hosts"));
  EXPECT_EQ(onSystem[2].folder, fs::path("/usr/lib/mozilla/native-messaging-hosts"));
  EXPECT_EQ(onSystem[2].style, ManifestStyle::firefox);
  // Joining fs::path("/stage") with the absolute "/etc/opt/chrome" would drop "/stage", so the
  // root has to go in front of a relative part.
  EXPECT_EQ(systemManifestFolders("/stage")[1].folder,
            fs::path("/stage/etc/opt/chrome/native-messaging-hosts"));
}

TEST(BrowserHostManifestSet, BothHostsInEveryFolderNamedAsTheirFiles) {
  // The ".." must be resolved: "/usr/local/sbin/../bin" has to come out as "/usr/local/bin" below.
  const auto manifests = hostManifests(systemManifestFolders(), "/usr/local/sbin/../bin");
  ASSERT_TRUE(manifests);
  // Three folders times two hosts, folder by folder: index 1 is the event relay in the first
  // folder.
  ASSERT_EQ(manifests.value().size(), 6u);
  for (const auto& manifest : manifests.value()) {
    const auto text = json::parse(manifest.text);
    ASSERT_TRUE(text);
    // Browsers find a host by file name and insist that the name matches.
    EXPECT_EQ(manifest.file.stem().string(), (*text)["name"]);
    EXPECT_EQ(manifest.file.extension(), ".json");
    EXPECT_EQ(manifest.executable.parent_path(), fs::path("/usr/local/bin"));
    EXPECT_EQ((*text)["path"], manifest.executable.string());
    EXPECT_TRUE(isOurManifest(manifest.text, manifest));
  }
  EXPECT_EQ(manifests.value()[1].executable, fs::path("/usr/local/bin/cuewright-event-relay"));
  EXPECT_FALSE(hostManifests(systemManifestFolders(), "bin"));
}

TEST(BrowserHostManifestSet, OursOnlyWithOurNameAndPath) {
  const auto manifests = hostManifests(userManifestFolders("/home/u", std::nullopt), "/opt/c/bin");
  ASSERT_TRUE(manifests);
  const HostManifest& ours = manifests.value()[0];
  const std::string name = config::kCommandHost;
  const std::string path = "/opt/c/bin/cuewright-native-host";
  struct Case {
    std::string text;
    bool ours;
  };
  // Name and path must both match, each as a string. A path of 7, an array, broken JSON and empty
  // text all give false rather than an error.
  const Case cases[] = {
      {ours.text, true},
      // Reformatted, or from another browser's style: still ours.
      {R"({"path":")" + path + R"(","name":")" + name + R"(","type":"stdio","extra":1})", true},
      {R"({"name":")" + name + R"(","path":"/usr/bin/cuewright-native-host"})", false},
      {R"({"name":"org.other.host","path":")" + path + R"("})", false},
      {R"({"path":")" + path + R"("})", false},
      {R"({"name":")" + name + R"(","path":7})", false},
      {"[1]", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isOurManifest(c.text, ours), c.ours) << c.text;
}

}  // namespace
}  // namespace cuewright::browserhosts
