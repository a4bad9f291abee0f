// Writing and removing the manifests on a temporary home folder.

#include "platform/linux/browser/HostManifestFiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "TemporaryDirectory.h"

namespace cuewright::browserhosts {
namespace {

namespace fs = std::filesystem;
using Change = FileOutcome::Change;
using ::testing::HasSubstr;

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is a temporary, closed at the end of its statement, so the text is written out before
// the mode is set. Setting the mode afterwards makes it exact whatever the umask is. An existing
// file is overwritten, and a symbolic link would be written through.
void writeFile(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

// lstat reports a link as the link itself, which lets tests tell a regular file from a symbolic
// link to one.
struct stat statusOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

// Holds six manifests for a home folder in a temporary directory, two per browser folder: 0 and 1
// for Chromium, 2 and 3 for Chrome, 4 and 5 for Firefox. SetUp makes the host programs but not the
// home folder, so a test can check that nothing was created there.
class HostManifestFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& host : nativeHostPrograms()) {
      // Installing is refused unless each host program is an executable file, so these scripts
      // carry mode 0755.
      writeFile(bin / host.executable, "#!/bin/sh\n", fs::perms(0755));
    }
    auto made = hostManifests(userManifestFolders(home, std::nullopt), bin);
    ASSERT_TRUE(made);
    manifests = std::move(made).value();
  }

  std::vector<Change> changes(const std::vector<FileOutcome>& outcomes) {
    std::vector<Change> result;
    for (const auto& outcome : outcomes) result.push_back(outcome.change);
    return result;
  }
  // On an error the list is empty, so it cannot pass for the six outcomes that callers compare
  // with.
  std::vector<Change> install() {
    auto outcomes = installManifestFiles(manifests);
    EXPECT_TRUE(outcomes) << (outcomes ? "" : outcomes.error().message);
    return outcomes ? changes(outcomes.value()) : std::vector<Change>{};
  }
  static std::vector<Change> all(Change change) { return std::vector<Change>(6, change); }
  // Every entry below the home folder, for "nothing else was touched".
  std::vector<fs::path> tree() {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::recursive_directory_iterator(home))
      entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());
    return entries;
  }

  testing::TemporaryDirectory temp{"cuewright-hosts"};
  fs::path home = temp / "home";
  fs::path bin = temp / "opt/bin";
  std::vector<HostManifest> manifests;
};

TEST_F(HostManifestFiles, InstallWritesEachManifest0644WhateverTheUmask) {
  // With umask 077 a plain creation with 0644 would end as 0600, so the 0644 below needs an
  // explicit mode. The umask belongs to the whole process and is put back before the checks.
  const mode_t previous = ::umask(077);
  const auto changed = install();
  ::umask(previous);
  EXPECT_EQ(changed, all(Change::wrote));
  for (const auto& manifest : manifests) {
    EXPECT_EQ(readAll(manifest.file), manifest.text);
    EXPECT_EQ(statusOf(manifest.file).st_mode & 07777, 0644u) << manifest.file;
  }
  // Each folder holds its two manifests and no temporary file.
  for (std::size_t i = 0; i < manifests.size(); i += 2) {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(manifests[i].file.parent_path())) {
      entries.push_back(entry.path());
    }
    std::vector expected{manifests[i].file, manifests[i + 1].file};
    std::sort(entries.begin(), entries.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries, expected);
  }
}

TEST_F(HostManifestFiles, RunningTwiceLeavesTheFilesAsTheyWere) {
  install();
  const auto before = statusOf(manifests[0].file);
  EXPECT_EQ(install(), all(Change::unchanged));
  const auto after = statusOf(manifests[0].file);
  // The same inode shows the file was not replaced by a new one, the same mtime that it was not
  // rewritten in place.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(HostManifestFiles, InstallReplacesWhatDiffersInBytesOrMode) {
  // One difference at a time: file 0 has the right bytes with mode 0600, file 1 the right mode
  // with other bytes, file 2 both right.
  writeFile(manifests[0].file, manifests[0].text, fs::perms(0600));
  writeFile(manifests[1].file, "{\"name\": \"old\"}\n");
  writeFile(manifests[2].file, manifests[2].text);
  const auto changed = install();
  ASSERT_EQ(changed.size(), 6u);
  EXPECT_EQ(changed[0], Change::wrote);
  EXPECT_EQ(changed[1], Change::wrote);
  EXPECT_EQ(changed[2], Change::unchanged);
  EXPECT_EQ(statusOf(manifests[0].file).st_mode & 07777, 0644u);
  EXPECT_EQ(readAll(manifests[1].file), manifests[1].text);
}

TEST_F(HostManifestFiles, ASymbolicLinkIsReplacedAndItsTargetLeftAlone) {
  // A link to a file outside the folder, even one holding our very bytes.
  const fs::path outside = temp / "elsewhere.json";
  writeFile(outside, manifests[0].text);
  fs::create_directories(manifests[0].file.parent_path());
  fs::create_symlink(outside, manifests[0].file);
  const fs::path dangling = temp / "nowhere/x.json";
  fs::create_symlink(dangling, manifests[1].file);

  const auto changed = install();
  ASSERT_EQ(changed.size(), 6u);
  EXPECT_EQ(changed[0], Change::wrote);
  EXPECT_EQ(changed[1], Change::wrote);
  for (int i : {0, 1}) {
    EXPECT_TRUE(S_ISREG(statusOf(manifests[i].file).st_mode)) << manifests[i].file;
    EXPECT_EQ(readAll(manifests[i].file), manifests[i].text);
  }
  EXPECT_EQ(readAll(outside), manifests[0].text);
  // A second link would mean the manifest was made as a hard link to this file.
  EXPECT_EQ(statusOf(outside).st_nlink, 1u);
  // Writing through the dangling link would have needed this folder.
  EXPECT_FALSE(fs::exists(dangling.parent_path()));
}

TEST_F(HostManifestFiles, AMissingOrNonExecutableHostProgramRefusesEverything) {
  // The unary plus turns each lambda into a plain function pointer, giving the list one element
  // type.
  for (const auto& spoil : {+[](const fs::path& p) { fs::remove(p); },
                            +[](const fs::path& p) { fs::permissions(p, fs::perms(0644)); },
                            +[](const fs::path& p) {
                              fs::remove(p);
                              fs::create_directory(p);
                            }}) {
    // Puts back the program the previous round spoiled, with its 0755 mode.
    SetUp();
    const fs::path relay = bin / "cuewright-event-relay";
    spoil(relay);
    const auto outcomes = installManifestFiles(manifests);
    ASSERT_FALSE(outcomes);
    EXPECT_THAT(outcomes.error().message, HasSubstr(relay.string()));
    // The command host program is still in order, yet not even its manifests are written: one bad
    // program stops the whole installation before the first write.
    EXPECT_FALSE(fs::exists(home));
    fs::remove_all(relay);
  }
}

TEST_F(HostManifestFiles, AFolderThatCannotBeMadeFailsOnlyItsOwnFiles) {
  // A regular file at .mozilla blocks the folder for manifests 4 and 5; the call as a whole still
  // succeeds and reports those two as failed.
  writeFile(home / ".mozilla", "a file where the folder goes");
  const auto outcomes = installManifestFiles(manifests);
  ASSERT_TRUE(outcomes);
  const auto changed = changes(outcomes.value());
  EXPECT_EQ(changed, (std::vector{Change::wrote, Change::wrote, Change::wrote, Change::wrote,
                                  Change::failed, Change::failed}));
  EXPECT_THAT(describe(outcomes.value()[4]), HasSubstr(".mozilla"));
}

TEST_F(HostManifestFiles, UninstallRemovesOnlyOurManifests) {
  install();
  // Beside ours, in the same folders: another host's manifest, and at our
  // names, a manifest for another installation, a link to a copy of ours,
  // and text that is no manifest.
  const fs::path otherHost = manifests[0].file.parent_path() / "org.other.host.json";
  writeFile(otherHost, "{}");
  std::string elsewhere = manifests[1].text;
  // Swapping the folder gives a well-formed manifest with our host name and the path
  // /usr/bin/cuewright-event-relay, so the path alone tells it apart.
  elsewhere.replace(elsewhere.find(bin.string()), bin.string().size(), "/usr/bin");
  writeFile(manifests[1].file, elsewhere);
  const fs::path copy = temp / "copy.json";
  writeFile(copy, manifests[2].text);
  // Creating a link fails where a file exists, so the installed manifest goes first.
  fs::remove(manifests[2].file);
  fs::create_symlink(copy, manifests[2].file);
  writeFile(manifests[3].file, "not json");
  const auto before = tree();

  const auto outcomes = uninstallManifestFiles(manifests);
  EXPECT_EQ(changes(outcomes), (std::vector{Change::removed, Change::kept, Change::kept,
                                            Change::kept, Change::removed, Change::removed}));
  EXPECT_THAT(describe(outcomes[1]), HasSubstr("/usr/bin/cuewright-event-relay"));
  EXPECT_THAT(describe(outcomes[2]), HasSubstr("symbolic link"));
  auto expected = before;
  // The listing holds folders too, so this also checks that the emptied Firefox folder stays.
  std::erase_if(expected, [&](const fs::path& p) {
    return p == manifests[0].file || p == manifests[4].file || p == manifests[5].file;
  });
  EXPECT_EQ(tree(), expected);
  EXPECT_EQ(readAll(copy), manifests[2].text);

  // Once more: what is gone is reported so, and what was kept still is.
  EXPECT_EQ(changes(uninstallManifestFiles(manifests)),
            (std::vector{Change::absent, Change::kept, Change::kept, Change::kept, Change::absent,
                         Change::absent}));
}

TEST_F(HostManifestFiles, UninstallWithNothingInstalledCreatesNothing) {
  EXPECT_EQ(changes(uninstallManifestFiles(manifests)), all(Change::absent));
  EXPECT_FALSE(fs::exists(home));
}

TEST(HostManifestFileLines, SayWhatWasDone) {
  const fs::path file = "/h/.mozilla/native-messaging-hosts/x.json";
  EXPECT_EQ(describe({file, Change::wrote, ""}), "wrote " + file.string());
  EXPECT_EQ(describe({file, Change::unchanged, ""}), "unchanged " + file.string());
  EXPECT_EQ(describe({file, Change::removed, ""}), "removed " + file.string());
  EXPECT_EQ(describe({file, Change::kept, "why"}), "left alone " + file.string() + ": why");
  // A failed outcome prints its reason alone, so the reason itself has to name the path.
  EXPECT_EQ(describe({file, Change::failed, "cannot write it"}), "cannot write it");
}

}  // namespace
}  // namespace cuewright::browserhosts
