/*
 * Checks where the shared container is placed, how it is created, and when an existing one is
 * refused. Each test builds an environment or a real folder under a temporary directory, then asks
 * the container for its path: resolve works out the path, prepare returns it or an error that says
 * why not, and location returns it or nothing. File modes are read back afterwards, because a
 * refused folder must be left untouched. The tests on another user's folders need root and are
 * skipped without it.
 */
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

// lstat reports on a link itself and not on its target. The mask keeps the permission bits with
// setuid, setgid and sticky, and drops the file type, so a plain private directory compares equal
// to 0700.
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

  // The variables are tried in the order CUEWRIGHT_GROUP_CONTAINER, XDG_RUNTIME_DIR,
  // XDG_CACHE_HOME, HOME. The first is taken as it stands; the others get the group name appended,
  // HOME with .cache in between. Only the runtime directory has to exist here: /c and /home/u are
  // expected back without being created.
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
    // Compared as text to pin the exact spelling, since path equality overlooks doubled slashes.
    const std::optional<std::string> text =
        resolved ? std::optional<std::string>(resolved->string()) : std::nullopt;
    EXPECT_EQ(text, c.expected) << c.what;
  }
}

TEST(EnvironmentContainerTest, AMissingContainerAndQueueAreCreatedOwnerOnly) {
  TemporaryDirectory root;
  const fs::path cache = root / "cache";
  // Only the temporary root exists at this point, so the cache directory, the container and the
  // queue must all be made by the call to location.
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
// real directories that nobody else can reach; another user who can reach
// one could read or add commands. Whatever is refused is left as it was: a
// container set to / by mistake must not have its mode changed, nor a queue
// made in it.
TEST(EnvironmentContainerTest, ExistingFoldersAreUsedOnlyWhenPrivateAndOurOwnAndNeverChanged) {
  struct Case {
    const char* what;
    mode_t container;  // 0: not made here
    mode_t queue;      // 0: not made here
    // Runs once the container exists, if the case has one, and puts a link or a file in the place
    // of the container or the queue.
    std::function<void(const fs::path& container)> prepare;
    const char* refusal;  // nothing when the folders are used
  };
  const auto queue = [](const fs::path& container) {
    return container / kCommandQueueDirectoryName;
  };
  const auto nothing = [](const fs::path&) {};
  const Case cases[] = {
      {"private container and queue", 0700, 0700, nothing, nullptr},
      {"private container, queue still to make", 0700, 0, nothing, nullptr},
      {"owner-only but not writable: private still", 0500, 0700, nothing, nullptr},
      {"a shared folder such as /", 0755, 0, nothing, "group or others have access"},
      {"world-writable container", 0777, 0, nothing, "group or others have access"},
      {"group-readable container", 0750, 0700, nothing, "group or others have access"},
      {"queue open to the group", 0700, 0770, nothing, "group or others have access"},
      {"world-writable queue", 0700, 0777, nothing, "group or others have access"},
      {"container is a link to a directory of ours", 0, 0,
       [](const fs::path& c) {
         // The target is made private and our own, so a check that followed the link would accept
         // it; the link alone is the ground for refusal.
         fs::create_directory(c.string() + "-real");
         ::chmod((c.string() + "-real").c_str(), 0700);
         fs::create_directory_symlink(c.string() + "-real", c);
       },
       "symbolic link"},
      {"queue is a link to a directory of ours", 0700, 0,
       [&](const fs::path& c) {
         fs::create_directories(c.string() + "-real");
         ::chmod((c.string() + "-real").c_str(), 0700);
         fs::create_directory_symlink(c.string() + "-real", queue(c));
       },
       "symbolic link"},
      {"container is a file", 0, 0, [](const fs::path& c) { std::ofstream(c) << ""; },
       "not a directory"},
      {"queue is a file", 0700, 0, [&](const fs::path& c) { std::ofstream(queue(c)) << ""; },
       "not a directory"},
  };
  for (const auto& c : cases) {
    TemporaryDirectory root;
    const fs::path place = root / "group";
    if (c.container) fs::create_directory(place);
    if (c.queue) fs::create_directory(queue(place));
    c.prepare(place);
    // Modes set last, so that a read-only container still gets its queue.
    if (c.queue) ::chmod(queue(place).c_str(), c.queue);
    // The container's mode goes last because a case such as 0500 would stop an ordinary user from
    // creating the queue inside it.
    if (c.container) ::chmod(place.c_str(), c.container);
    const EnvironmentContainer container = containerAt(place);
    const auto prepared = container.prepare();
    if (c.container) {
      EXPECT_EQ(modeOf(place), c.container) << c.what << ": left as it was";
    }
    if (c.queue) {
      EXPECT_EQ(modeOf(queue(place)), c.queue) << c.what << ": left as it was";
    }
    if (!c.refusal) {
      ASSERT_TRUE(prepared) << c.what << ": " << prepared.error().message;
      EXPECT_EQ(*prepared, place) << c.what;
      EXPECT_EQ(container.location(), place) << c.what;
      // A case without a queue that succeeds shows that prepare made the missing one, again with
      // mode 0700.
      if (!c.queue) {
        EXPECT_EQ(modeOf(queue(place)), 0700u) << c.what << ": made by us";
      }
    } else {
      ASSERT_FALSE(prepared) << c.what;
      const std::string& message = prepared.error().message;
      EXPECT_NE(message.find(c.refusal), std::string::npos) << c.what << ": " << message;
      // rfind with position 0 can match only at the start, so this tests for a prefix.
      EXPECT_EQ(message.rfind("no shared container: ", 0), 0u) << message;
      EXPECT_EQ(container.location(), std::nullopt) << c.what;
      // Holds for the 0755 and 0777 containers. The 0700 cases are left out because their own
      // preparation puts a link or a file at the queue's path. symlink_status does not follow
      // links, so even a dangling one would be noticed.
      if (c.container && c.container != 0700 && !c.queue) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(queue(place)))) << c.what << ": nothing made";
      }
    }
    ::chmod(place.c_str(), 0700);  // so that the temporary folder can be removed
  }
}

// What the refusal tells the user to do, for a folder open to others.
TEST(EnvironmentContainerTest, ARefusalForAccessNamesTheFix) {
  TemporaryDirectory root;
  const fs::path place = root / "group";
  // The mode is set explicitly next, because the one a new directory gets depends on the umask.
  fs::create_directory(place);
  ::chmod(place.c_str(), 0755);
  const auto prepared = containerAt(place).prepare();
  ASSERT_FALSE(prepared);
  // The whole text is compared, so a change of wording has to be made here as well; the folder
  // appears twice and the mode is in four octal digits.
  EXPECT_EQ(prepared.error().message,
            "no shared container: cannot use " + place.string() +
                ": group or others have access to it (mode 0755); make it private with chmod 700 " +
                place.string() + ", or use another folder");
}

TEST(EnvironmentContainerTest, FoldersOfAnotherUserAreNotUsedNorChanged) {
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user 'nobody'";
  // The first round gives away the container, the second only the queue inside a container that is
  // still ours.
  for (const bool queueOnly : {false, true}) {
    TemporaryDirectory root;
    const fs::path place = root / "group";
    const fs::path queue = place / kCommandQueueDirectoryName;
    fs::create_directories(queue);
    ::chmod(place.c_str(), 0700);
    ::chmod(queue.c_str(), 0700);
    const fs::path foreign = queueOnly ? queue : place;
    ::chmod(foreign.c_str(), 0777);
    if (::chown(foreign.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
      GTEST_SKIP() << "cannot give a folder to 'nobody' (needs root)";
    }
    const EnvironmentContainer container = containerAt(place);
    const auto prepared = container.prepare();
    ASSERT_FALSE(prepared) << foreign;
    // The folder is also open to everybody, so this shows that the wrong owner is reported ahead
    // of the mode.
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
  // Copied because the pointer from getenv may not outlive unsetenv.
  const std::optional<std::string> home = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::unsetenv("HOME");
  const auto fallback = EnvironmentContainer::processEnvironment("HOME");
  // Restored before the assertions: a failed ASSERT returns at once and would leave later tests
  // without HOME.
  if (home) ::setenv("HOME", home->c_str(), 1);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->front(), '/');
  EXPECT_FALSE(EnvironmentContainer::processEnvironment("CUEWRIGHT_SURELY_UNSET_VARIABLE"));
}

}  // namespace
}  // namespace cuewright
