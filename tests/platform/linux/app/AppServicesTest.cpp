// The Linux services of the bridge application: the /proc list, the opener's
// program lookup, the one-bridge lock, the MIDI back ends and the display
// check.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "FakeClock.h"
#include "ManualScheduler.h"
#include "ScopedEnvironment.h"
#include "TemporaryDirectory.h"
#include "platform/linux/app/DisplayAccessibilityTrust.h"
#include "platform/linux/app/InstanceLock.h"
#include "platform/linux/app/MidiPortsFactories.h"
#include "platform/linux/app/ProcRunningApplications.h"
#include "platform/linux/app/XdgUrlOpener.h"

namespace cuewright::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

TEST(ProcRunningApplications, ListsProcessesByNumberWithTheirNames) {
  TemporaryDirectory proc;
  writeFile(proc / "200/comm", "Pro Tools\n");
  writeFile(proc / "31/comm", "bash\n");
  writeFile(proc / "4/comm", "no newline");
  writeFile(proc / "self/comm", "the test\n");  // not a process number
  fs::create_directories(proc / "77");          // ended: no comm left
  writeFile(proc / "cpuinfo", "x");
  const auto applications = ProcRunningApplications(proc.path()).list();
  ASSERT_EQ(applications.size(), 3u);
  EXPECT_EQ(applications[0], (RunningApplication{std::nullopt, "no newline", 4}));
  EXPECT_EQ(applications[1], (RunningApplication{std::nullopt, "bash", 31}));
  EXPECT_EQ(applications[2], (RunningApplication{std::nullopt, "Pro Tools", 200}));
}

TEST(ProcRunningApplications, FindsThisProcessInTheRealProc) {
  const auto applications = ProcRunningApplications().list();
  const auto self = std::find_if(applications.begin(), applications.end(),
                                 [](const auto& a) { return a.processIdentifier == ::getpid(); });
  ASSERT_NE(self, applications.end());
  EXPECT_EQ(self->localizedName, "test-platform-a");  // the kernel keeps 15 bytes
  EXPECT_TRUE(std::is_sorted(applications.begin(), applications.end(), [](auto& a, auto& b) {
    return a.processIdentifier < b.processIdentifier;
  }));
}

TEST(XdgUrlOpener, ResolvesTheProgramOnTheSearchPath) {
  TemporaryDirectory bin;
  writeFile(bin / "opener", "#!/bin/sh\n");
  fs::permissions(bin / "opener", fs::perms::owner_all);
  writeFile(bin / "plain", "");
  const std::string path = "/nonexistent:" + bin.path().string();
  EXPECT_EQ(XdgUrlOpener::resolve("opener", path.c_str()), (bin / "opener").string());
  EXPECT_EQ(XdgUrlOpener::resolve("plain", path.c_str()), std::nullopt) << "not executable";
  EXPECT_EQ(XdgUrlOpener::resolve("missing", path.c_str()), std::nullopt);
  EXPECT_EQ(XdgUrlOpener::resolve("./relative/x", path.c_str()), "./relative/x");
  EXPECT_EQ(XdgUrlOpener::resolve("", path.c_str()), std::nullopt);
}

TEST(XdgUrlOpener, AMissingProgramIsAnError) {
  const auto unstartable = XdgUrlOpener("/nonexistent/xdg-open").start("https://cuewright.com/");
  ASSERT_FALSE(unstartable) << "a path is used as it is, and a failure to run it is seen";
  EXPECT_EQ(unstartable.error().code, ENOENT);
  ScopedEnvironment path("PATH", "/nonexistent");
  const auto missing = XdgUrlOpener("xdg-open").start("https://cuewright.com/");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "cannot open https://cuewright.com/: xdg-open not found");
}

TEST(InstanceLock, ASecondHolderIsRefusedAndToldTheFirst) {
  TemporaryDirectory container;
  auto first = InstanceLock::acquire(container.path());
  ASSERT_TRUE(first);
  EXPECT_EQ(first.value()->path(), container / "bridge.lock");

  auto second = InstanceLock::acquire(container.path());
  ASSERT_FALSE(second);
  ASSERT_TRUE(std::holds_alternative<InstanceLock::Held>(second.error()));
  EXPECT_EQ(std::get<InstanceLock::Held>(second.error()).holder, ::getpid());

  std::move(first).value().reset();
  auto third = InstanceLock::acquire(container.path());
  EXPECT_TRUE(third);
}

TEST(InstanceLock, ALinkInItsPlaceIsNotFollowed) {
  TemporaryDirectory container;
  writeFile(container / "elsewhere", "");
  fs::create_symlink(container / "elsewhere", container / "bridge.lock");
  const auto lock = InstanceLock::acquire(container.path());
  ASSERT_FALSE(lock);
  ASSERT_TRUE(std::holds_alternative<Error>(lock.error()));
  EXPECT_THAT(std::get<Error>(lock.error()).message, HasSubstr("bridge.lock"));
}

TEST(MidiPortsFactories, LoopbackMakesPortsAndAnUnknownNameIsRefused) {
  FakeClock clock;
  ManualScheduler scheduler(clock);
  auto loopback = makeMidiPortsFactory("loopback", scheduler, clock);
  ASSERT_TRUE(loopback);
  auto ports = loopback.value()->create();
  ASSERT_TRUE(ports);
  EXPECT_TRUE(ports.value()->isReady());
  EXPECT_FALSE(loopback.value()->lost(*ports.value()));

  const auto unknown = makeMidiPortsFactory("alsa", scheduler, clock);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "unknown MIDI back end \"alsa\": use jack or loopback");
}

TEST(DisplayAccessibilityTrust, NeedsADisplayThatOpens) {
  {
    ScopedEnvironment display("DISPLAY", "");
    EXPECT_FALSE(DisplayAccessibilityTrust().isProcessTrusted());
  }
  ScopedEnvironment display("DISPLAY", ":987");  // no such server
  EXPECT_FALSE(DisplayAccessibilityTrust().isProcessTrusted());
}

}  // namespace
}  // namespace cuewright::testing
