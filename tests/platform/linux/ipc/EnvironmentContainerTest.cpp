#include "platform/linux/ipc/EnvironmentContainer.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "ContainerTestSupport.h"
#include "TemporaryDirectory.h"
#include "config/BuildConfig.h"
#include "protocol/CommandQueue.h"

namespace cuewright {
namespace {

namespace fs = std::filesystem;
using testing::containerAt;
using testing::environmentOf;
using testing::TemporaryDirectory;

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(EnvironmentContainerTest, ResolvesByTheRulesInOrder) {
  TemporaryDirectory root;
  const std::string runtime = root / "runtime";
  fs::create_directory(runtime);
  const std::string notADirectory = root / "file";
  std::ofstream(notADirectory) << "";
  const std::string group = config::kAppGroup;
  const std::string chosen = "/srv/shared";

  struct Case {
    const char* what;
    std::map<std::string, std::string> variables;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"chosen container wins",
       {{"CUEWRIGHT_GROUP_CONTAINER", chosen}, {"XDG_RUNTIME_DIR", runtime}},
       chosen},
      {"set and empty: none",
       {{"CUEWRIGHT_GROUP_CONTAINER", ""}, {"XDG_RUNTIME_DIR", runtime}},
       std::nullopt},
      {"runtime directory",
       {{"XDG_RUNTIME_DIR", runtime}, {"HOME", "/home/u"}},
       runtime + "/" + group},
      {"runtime is missing",
       {{"XDG_RUNTIME_DIR", runtime + "/gone"}, {"HOME", "/home/u"}},
       "/home/u/.cache/" + group},
      {"runtime is a file",
       {{"XDG_RUNTIME_DIR", notADirectory}, {"XDG_CACHE_HOME", "/c"}},
       "/c/" + group},
      {"runtime is empty",
       {{"XDG_RUNTIME_DIR", ""}, {"HOME", "/home/u"}},
       "/home/u/.cache/" + group},
      {"cache home", {{"XDG_CACHE_HOME", "/c"}, {"HOME", "/home/u"}}, "/c/" + group},
      {"empty cache home",
       {{"XDG_CACHE_HOME", ""}, {"HOME", "/home/u"}},
       "/home/u/.cache/" + group},
      {"relative cache home is ignored",
       {{"XDG_CACHE_HOME", "c"}, {"HOME", "/home/u"}},
       "/home/u/.cache/" + group},
      {"home only", {{"HOME", "/home/u"}}, "/home/u/.cache/" + group},
      {"nothing at all", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto resolved = EnvironmentContainer::resolve(environmentOf(c.variables));
    const std::optional<std::string> text =
        resolved ? std::optional<std::string>(resolved->string()) : std::nullopt;
    EXPECT_EQ(text, c.expected) << c.what;
  }
}

TEST(EnvironmentContainerTest, AMissingContainerAndQueueAreCreatedOwnerOnly) {
  TemporaryDirectory root;
  const fs::path cache = root / "cache";
  const EnvironmentContainer container(environmentOf({{"XDG_CACHE_HOME", cache}}));
  const auto location = container.location();
  ASSERT_TRUE(location);
  EXPECT_EQ(*location, cache / config::kAppGroup);
  for (const fs::path& made : {cache, *location, *location / kCommandQueueDirectoryName}) {
    EXPECT_TRUE(fs::is_directory(made)) << made;
    EXPECT_EQ(modeOf(made), 0700u) << made;
  }
}

// Folders that already exist are used only when they are this user's own
// real directories; another user who prepared one could add commands.
TEST(EnvironmentContainerTest, ExistingFoldersAreUsedOnlyWhenTheyAreOurOwnDirectories) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& container)> prepare;
    const char* refusal;  // nothing when the folders are used
  };
  const auto queue = [](const fs::path& container) {
    return container / kCommandQueueDirectoryName;
  };
  const Case cases[] = {
      {"world-writable container",
       [](const fs::path& c) {
         fs::create_directory(c);
         ::chmod(c.c_str(), 0777);
       },
       nullptr},
      {"world-writable queue",
       [&](const fs::path& c) {
         fs::create_directories(queue(c));
         ::chmod(c.c_str(), 0755);
         ::chmod(queue(c).c_str(), 0777);
       },
       nullptr},
      {"container is a link to a directory of ours",
       [](const fs::path& c) {
         fs::create_directory(c.string() + "-real");
         fs::create_directory_symlink(c.string() + "-real", c);
       },
       "symbolic link"},
      {"queue is a link to a directory of ours",
       [&](const fs::path& c) {
         fs::create_directories(c.string() + "-real");
         fs::create_directory(c);
         fs::create_directory_symlink(c.string() + "-real", queue(c));
       },
       "symbolic link"},
      {"container is a file", [](const fs::path& c) { std::ofstream(c) << ""; }, "not a directory"},
      {"queue is a file",
       [&](const fs::path& c) {
         fs::create_directory(c);
         std::ofstream(queue(c)) << "";
       },
       "not a directory"},
  };
  for (const auto& c : cases) {
    TemporaryDirectory root;
    const fs::path place = root / "group";
    c.prepare(place);
    const EnvironmentContainer container = containerAt(place);
    const auto prepared = container.prepare();
    if (!c.refusal) {
      ASSERT_TRUE(prepared) << c.what << ": " << prepared.error().message;
      EXPECT_EQ(*prepared, place) << c.what;
      EXPECT_EQ(container.location(), place) << c.what;
      EXPECT_EQ(modeOf(place), 0700u) << c.what;
      EXPECT_EQ(modeOf(queue(place)), 0700u) << c.what;
    } else {
      ASSERT_FALSE(prepared) << c.what;
      EXPECT_NE(prepared.error().message.find(c.refusal), std::string::npos)
          << c.what << ": " << prepared.error().message;
      EXPECT_EQ(prepared.error().message.rfind("no shared container: ", 0), 0u)
          << prepared.error().message;
      EXPECT_EQ(container.location(), std::nullopt) << c.what;
    }
  }
}

TEST(EnvironmentContainerTest, FoldersOfAnotherUserAreNotUsedNorChanged) {
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user 'nobody'";
  for (const bool queueOnly : {false, true}) {
    TemporaryDirectory root;
    const fs::path place = root / "group";
    const fs::path queue = place / kCommandQueueDirectoryName;
    fs::create_directories(queue);
    const fs::path foreign = queueOnly ? queue : place;
    ::chmod(foreign.c_str(), 0777);
    if (::chown(foreign.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
      GTEST_SKIP() << "cannot give a folder to 'nobody' (needs root)";
    }
    const EnvironmentContainer container = containerAt(place);
    const auto prepared = container.prepare();
    ASSERT_FALSE(prepared) << foreign;
    EXPECT_NE(prepared.error().message.find("belongs to user " + std::to_string(nobody->pw_uid)),
              std::string::npos)
        << prepared.error().message;
    EXPECT_EQ(container.location(), std::nullopt);
    EXPECT_EQ(modeOf(foreign), 0777u) << "left as it is";
  }
}

// Browsers may start the host with hardly any environment.
TEST(EnvironmentContainerTest, ProcessEnvironmentFindsAHomeEvenWithoutHome) {
  const char* saved = std::getenv("HOME");
  const std::optional<std::string> home = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::unsetenv("HOME");
  const auto fallback = EnvironmentContainer::processEnvironment("HOME");
  if (home) ::setenv("HOME", home->c_str(), 1);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->front(), '/');
  EXPECT_FALSE(EnvironmentContainer::processEnvironment("CUEWRIGHT_SURELY_UNSET_VARIABLE"));
}

}  // namespace
}  // namespace cuewright
