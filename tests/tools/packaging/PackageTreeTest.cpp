// The install rules as a packager uses them, staged under a DESTDIR.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ChildProcess.h"
#include "TemporaryDirectory.h"
#include "platform/linux/browser/BrowserHostManifests.h"

namespace cuewright::testing {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Installs the build into `stage` under `prefix`, one component or all.
void install(const fs::path& stage, const std::string& prefix,
             std::optional<std::string> component = std::nullopt) {
  ProcessOptions options{
      .arguments = {CUEWRIGHT_CMAKE, "--install", CUEWRIGHT_BUILD_DIR, "--prefix", prefix},
      .input = Stream::null,
      .output = Stream::null,
      .error = Stream::pipe};
  if (component) {
    options.arguments.push_back("--component");
    options.arguments.push_back(*component);
  }
  options.set("DESTDIR", stage.string());
  ChildProcess installer(options);
  const auto installed = installer.communicate("", std::chrono::seconds(120));
  ASSERT_EQ(installed.status, 0) << installed.error;
}

std::vector<fs::path> filesUnder(const fs::path& root) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

const std::string kPrefix = "/opt/cuewright sync";

TEST(PackageTree, APlainInstallStaysUnderItsPrefix) {
  TemporaryDirectory stage("cuewright-plain");
  install(stage.path(), kPrefix);
  for (const auto& entry : fs::directory_iterator(stage.path())) {
    EXPECT_EQ(entry.path().filename(), "opt") << entry.path();
  }
}

// Exactly the manifests --install-browser-hosts would write for a user, in
// the system's folders, for the executables under the prefix; except that
// the package may ship nothing in /etc/opt, so its component leaves
// Chrome's in its own tree for postinst to copy there.
TEST(PackageTree, TheHostComponentsNameTheInstalledHosts) {
  const fs::path chrome = "etc/opt/chrome/native-messaging-hosts";
  const fs::path staged = fs::path(kPrefix).relative_path() /
                          "share/cuewright-sync-bridge/chrome-native-messaging-hosts";
  for (const auto& [component, chromeGoesTo] :
       {std::pair{"browser-hosts", chrome}, std::pair{"package-hosts", staged}}) {
    SCOPED_TRACE(component);
    TemporaryDirectory stage("cuewright-hosts");
    install(stage.path(), kPrefix, component);

    const auto expected = browserhosts::hostManifests(
        browserhosts::systemManifestFolders(stage.path()), kPrefix + "/bin");
    ASSERT_TRUE(expected);
    std::vector<fs::path> files;
    for (const auto& manifest : expected.value()) {
      const fs::path file = manifest.file.parent_path() == stage.path() / chrome
                                ? stage.path() / chromeGoesTo / manifest.file.filename()
                                : manifest.file;
      files.push_back(file);
      EXPECT_EQ(readAll(file), manifest.text) << file;
      struct stat status {};
      ASSERT_EQ(::stat(file.c_str(), &status), 0) << file;
      EXPECT_EQ(status.st_mode & 07777, 0644u) << file;
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(filesUnder(stage.path()), files);
  }
}

}  // namespace
}  // namespace cuewright::testing
