/*
 * Checks how a folder of extension bundles is read on Linux and when it yields a web extension's
 * identifier. The fixture lays out bundles in a temporary folder, hands that folder to a catalogue
 * and lets the event dispatcher search it; two candidates give no answer rather than the first one
 * found. The later tests cover which folder is chosen, and the last one reads the build's own
 * output, so the extension must have been built.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "TemporaryDirectory.h"
#include "config/BuildConfig.h"
#include "platform/linux/events/PlugInsBundleCatalogue.h"
#include "events/EventDispatcher.h"

namespace cuewright {
namespace {

namespace fs = std::filesystem;

constexpr const char* kWebInfo =
    R"({"CFBundleIdentifier": "%s", "NSExtension": {"NSExtensionPointIdentifier": "com.apple.Safari.web-extension"}})";

class PlugInsFolder : public ::testing::Test {
 protected:
  // The name is used as given, so a test can leave out the .appex ending; without info the
  // directory exists but holds no Info.json.
  fs::path bundle(const std::string& name, std::optional<std::string> info) {
    const fs::path dir = temp.path() / name;
    fs::create_directories(dir);
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the catalogue reads it.
    if (info) std::ofstream(dir / "Info.json") << *info;
    return dir;
  }
  static std::string webInfo(const std::string& id) {
    // snprintf cuts the result at 511 characters and the id goes in without JSON escaping, so ids
    // must stay short and plain.
    char text[512];
    std::snprintf(text, sizeof text, kWebInfo, id.c_str());
    return text;
  }
  std::optional<std::string> discover() {
    return EventDispatcher::discoverExtensionBundleIdentifier(
        PlugInsBundleCatalogue(temp.path()));
  }

  testing::TemporaryDirectory temp;
};

TEST_F(PlugInsFolder, FindsTheOneWebExtensionAmongOtherEntries) {
  bundle("Web.appex", webInfo("com.x.Extension"));
  bundle("Share.appex",
         R"({"CFBundleIdentifier": "s", "NSExtension": {"NSExtensionPointIdentifier": "share"}})");
  bundle("Caps.APPEX", webInfo("caps"));
  bundle("NoInfo.appex", std::nullopt);
  bundle("BadJson.appex", "{not json");
  bundle("Array.appex", "[1]");
  bundle(
      "NumericId.appex",
      R"({"CFBundleIdentifier": 7, "NSExtension": {"NSExtensionPointIdentifier": "com.apple.Safari.web-extension"}})");
  bundle("NotBundle", webInfo("plain-folder"));
  std::ofstream(temp.path() / "File.appex") << webInfo("file");  // a file is not a bundle
  // One check covers the whole mix: a decoy counted as a second web extension would turn the
  // answer into nothing, as in the next test.
  EXPECT_EQ(discover(), "com.x.Extension");
}

TEST_F(PlugInsFolder, HiddenBundlesCountSoTwoMeanNone) {
  bundle("Web.appex", webInfo("a"));
  bundle(".Old.appex", webInfo("b"));
  EXPECT_EQ(discover(), std::nullopt);
}

TEST_F(PlugInsFolder, MissingFolderMeansNone) {
  EXPECT_EQ(EventDispatcher::discoverExtensionBundleIdentifier(
                PlugInsBundleCatalogue(temp.path() / "missing")),
            std::nullopt);
  EXPECT_EQ(EventDispatcher::discoverExtensionBundleIdentifier(
                PlugInsBundleCatalogue(std::nullopt)),
            std::nullopt);
}

TEST_F(PlugInsFolder, OpensBundlesAsTheirInfoFileSays) {
  const PlugInsBundleCatalogue catalogue(temp.path());
  const auto web = catalogue.openBundle(bundle("Web.appex", webInfo("id")));
  ASSERT_TRUE(web);
  EXPECT_EQ(web->bundleIdentifier, "id");
  // A bundle without Info.json still opens, as a default EmbeddedBundle, while a path with nothing
  // there gives nullopt.
  EXPECT_EQ(catalogue.openBundle(bundle("Empty.appex", std::nullopt)), EmbeddedBundle{});
  EXPECT_EQ(catalogue.openBundle(temp.path() / "nothing.appex"), std::nullopt);
}

TEST(PlugInsFolderLocation, FollowsTheVariableElseTheExecutable) {
  using P = PlugInsBundleCatalogue;
  EXPECT_EQ(P::plugInsFolderFor(std::string("/opt/plugins"), fs::path("/usr/bin/x")),
            fs::path("/opt/plugins"));
  EXPECT_EQ(P::plugInsFolderFor(std::string(""), fs::path("/usr/bin/x")), std::nullopt);
  EXPECT_EQ(P::plugInsFolderFor(std::nullopt, fs::path("/usr/local/bin/cuewright-sync-bridge")),
            fs::path("/usr/local/lib/cuewright-sync-bridge/PlugIns"));
  EXPECT_EQ(P::plugInsFolderFor(std::nullopt, std::nullopt), std::nullopt);
}

// The build puts the extension bundle beside bin/ and tests/, so anything
// built here finds it with no set-up.
TEST(PlugInsFolderLocation, TheBuildTreeHoldsTheOneExtension) {
  ::unsetenv(PlugInsBundleCatalogue::kPlugInsFolderVariable);
  // The variable is cleared first because it would win over the executable's location.
  const auto catalogue = PlugInsBundleCatalogue::forThisExecutable();
  ASSERT_TRUE(catalogue.builtInPlugInsFolder());
  EXPECT_EQ(catalogue.builtInPlugInsFolder()->filename(), "PlugIns");
  EXPECT_EQ(EventDispatcher::discoverExtensionBundleIdentifier(catalogue),
            config::kExtensionBundleId);
}

}  // namespace
}  // namespace cuewright
