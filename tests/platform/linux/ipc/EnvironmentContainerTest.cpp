#include "platform/linux/ipc/EnvironmentContainer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "QueueTestSupport.h"
#include "config/BuildConfig.h"

namespace cuewright {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryDirectory;

EnvironmentContainer::Environment environmentOf(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](const char* name) -> std::optional<std::string> {
    const auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

TEST(EnvironmentContainerTest, ResolvesByTheRulesInOrder) {
  TemporaryDirectory root;
  const std::string runtime = root.path() / "runtime";
  fs::create_directory(runtime);
  const std::string notADirectory = root.path() / "file";
  testing::writeFile(notADirectory, "");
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

TEST(EnvironmentContainerTest, LocationIsCreatedOwnerOnly) {
  TemporaryDirectory root;
  const fs::path cache = root.path() / "cache";
  const EnvironmentContainer container(environmentOf({{"XDG_CACHE_HOME", cache}}));
  const auto location = container.location();
  ASSERT_TRUE(location);
  EXPECT_EQ(*location, cache / config::kAppGroup);
  EXPECT_TRUE(fs::is_directory(*location));
  EXPECT_EQ(testing::permissionBits(*location), 0700u);
  EXPECT_EQ(testing::permissionBits(cache), 0700u);

  // An existing directory is used as it is.
  const fs::path chosen = root.path() / "chosen";
  fs::create_directory(chosen);
  ::chmod(chosen.c_str(), 0750);
  const EnvironmentContainer given(environmentOf({{"CUEWRIGHT_GROUP_CONTAINER", chosen}}));
  EXPECT_EQ(given.location(), chosen);
  EXPECT_EQ(testing::permissionBits(chosen), 0750u);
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
