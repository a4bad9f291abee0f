// The Linux services of the bridge application: the /proc list, the opener's
// program lookup, the one-bridge lock, the MIDI back ends and the display
// check.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "FakeClock.h"
#include "ManualScheduler.h"
#include "ScopedEnvironment.h"
#include "TemporaryDirectory.h"
#include "WaitUntil.h"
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

// Writing to an existing path replaces the content but keeps the file and its directory, which
// FakeProc::rename relies on to leave the process the same one.
void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

// The expected order is numeric: sorted as text, 200 would come before 31 and 4. The tree has no
// stat or uptime files, and the names are listed all the same.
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
  // Holds only while the test program's file name begins with these 15 characters.
  EXPECT_EQ(self->localizedName, "test-platform-a");  // the kernel keeps 15 bytes
  EXPECT_TRUE(std::is_sorted(applications.begin(), applications.end(), [](auto& a, auto& b) {
    return a.processIdentifier < b.processIdentifier;
  }));
}

// A /proc tree of files: each process has its name and its start time, and
// the tree says how long since boot. Replacing a process makes a new
// directory (a new inode, as procfs gives a new process).
class FakeProc {
 public:
  const fs::path& path() const { return proc_.path(); }
  void setUptime(double seconds) {
    writeFile(proc_ / "uptime", std::to_string(seconds) + " 0.00\n");
  }
  // Puts a new process at `pid`, replacing one that is there. The new directory is filled under a
  // name that is not a number and then renamed, so the numbered entry appears complete.
  void start(int pid, const std::string& name, double startSeconds) {
    // Made while the old directory still exists: a file system may give a freed inode number to
    // the next directory, and the replacement would then pass for the same process.
    const fs::path made = proc_ / ("new-" + std::to_string(pid));
    writeFile(made / "comm", name + "\n");
    // stat gives the start in clock ticks since boot: at 100 ticks a second, 99.5 s becomes 9950.
    const auto ticks = static_cast<long long>(startSeconds * ::sysconf(_SC_CLK_TCK));
    // The start time has to be the 22nd field, counting the number and the name in parentheses as
    // the first two; the values around it only hold the places.
    writeFile(made / "stat", std::to_string(pid) + " (" + name +
                                 ") S 1 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 " +
                                 std::to_string(ticks) + " 1000 100 18446744073709551615\n");
    // Must come before the rename, which fails on a target directory that is not empty. For a
    // number not yet in use it removes nothing.
    end(pid);
    fs::rename(made, proc_ / std::to_string(pid));
  }
  // Changes the name alone, as an exec does: directory and start time stay, so only reading comm
  // again can show it.
  void rename(int pid, const std::string& name) {
    writeFile(proc_ / std::to_string(pid) / "comm", name + "\n");
  }
  void end(int pid) { fs::remove_all(proc_ / std::to_string(pid)); }

 private:
  TemporaryDirectory proc_;
};

using Named = std::vector<std::pair<pid_t, std::string>>;

// Lists once and keeps number and name, with an empty string where a process has no name.
Named named(const ProcRunningApplications& applications) {
  Named result;
  for (auto& application : applications.list()) {
    result.emplace_back(application.processIdentifier, application.localizedName.value_or(""));
  }
  return result;
}

TEST(ProcRunningApplications, ReadsANameOnceAndAgainOnlyForANewProcessWithTheSameNumber) {
  FakeProc proc;
  proc.setUptime(100);
  proc.start(10, "bash", 1);
  proc.start(20, "a) (b", 5);  // the name ends at the stat's last parenthesis
  const ProcRunningApplications applications(proc.path());
  EXPECT_EQ(named(applications), (Named{{10, "bash"}, {20, "a) (b"}}));

  // Process 10 was 99 s old when first read, so its name is settled and this change must not show.
  proc.rename(10, "renamed");
  proc.start(30, "Pro Tools", 50);
  proc.end(20);
  EXPECT_EQ(named(applications), (Named{{10, "bash"}, {30, "Pro Tools"}}))
      << "an old process's name is remembered, a new one is read, an ended one is gone";

  proc.start(10, "sleep", 99);  // ended, and its number given to another
  proc.end(30);
  // Same number and name as before; only the directory and the start time tell the two apart.
  proc.start(30, "Pro Tools", 99.9);  // ended, and started again
  EXPECT_EQ(named(applications), (Named{{10, "sleep"}, {30, "Pro Tools"}}));
  proc.end(30);
  EXPECT_EQ(named(applications), (Named{{10, "sleep"}}));
}

// The process starts at 99.5, so the four lists see it at ages 0.5, 0.6, 2.1 and 4.5 s, with
// another name each time.
TEST(ProcRunningApplications, ReadsAYoungProcessAgainUntilItIsOldEnoughToHaveExeced) {
  FakeProc proc;
  proc.setUptime(100);
  proc.start(40, "bash", 99.5);  // just forked: its parent's name
  const ProcRunningApplications applications(proc.path());
  EXPECT_EQ(named(applications), (Named{{40, "bash"}}));

  proc.rename(40, "Pro Tools");  // its exec
  proc.setUptime(100.1);
  EXPECT_EQ(named(applications), (Named{{40, "Pro Tools"}})) << "read again at once";

  proc.rename(40, "Pro Tools 2");
  // Its age is now 2.1 s, but the last read was at 0.6 s, when the name could still change. One
  // more read is needed, and that one settles it.
  proc.setUptime(101.6);
  EXPECT_EQ(named(applications), (Named{{40, "Pro Tools 2"}})) << "two seconds old: read once more";

  proc.rename(40, "later");
  proc.setUptime(104);
  EXPECT_EQ(named(applications), (Named{{40, "Pro Tools 2"}})) << "and then remembered";
}

// A process counts as still running when it is the one the list saw under that number and its name
// matches the one asked about.
TEST(ProcRunningApplications, TellsWhetherAListedProcessStillRunsWithoutListingAgain) {
  FakeProc proc;
  proc.setUptime(100);
  proc.start(10, "Pro Tools", 1);
  proc.start(20, "Pro Tools", 2);
  proc.start(30, "bash", 99.5);
  const ProcRunningApplications applications(proc.path());
  const auto listed = applications.list();
  ASSERT_EQ(listed.size(), 3u);
  proc.start(20, "Pro Tools", 99);  // another process with the same number
  proc.rename(30, "Pro Tools");     // young: its exec
  proc.start(40, "Pro Tools", 50);  // not listed yet
  EXPECT_TRUE(applications.stillRunning(listed[0]));
  EXPECT_FALSE(applications.stillRunning(listed[1]));
  // Same process, but it was listed as bash and has since changed its name; asking with the new
  // name, as the next line does, succeeds.
  EXPECT_FALSE(applications.stillRunning(listed[2]));
  EXPECT_TRUE(applications.stillRunning({std::nullopt, "Pro Tools", 30}));
  // Process 40 runs under that very name, but no list has seen it, so there is nothing to match it
  // with.
  EXPECT_FALSE(applications.stillRunning({std::nullopt, "Pro Tools", 40}));
  proc.end(10);
  EXPECT_FALSE(applications.stillRunning(listed[0]));

  // Looked at alone, a young process's name is read until it is old enough,
  // then remembered, as by the list.
  proc.setUptime(101.6);
  // At 2.1 s this look reads the name and settles it, so the rename that follows goes unseen and
  // the same question is still answered with yes.
  EXPECT_TRUE(applications.stillRunning({std::nullopt, "Pro Tools", 30}));
  proc.rename(30, "later");
  EXPECT_TRUE(applications.stillRunning({std::nullopt, "Pro Tools", 30}));
}

TEST(ProcRunningApplications, AChildSeenBeforeItsExecIsListedUnderItsNewName) {
  // Holds the child between fork and exec until the parent has listed it. O_CLOEXEC closes the
  // child's ends when sleep starts.
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte;
    if (::read(go[0], &byte, 1) == 1) ::execlp("sleep", "sleep", "1000", nullptr);
    ::_exit(127);
  }
  ::close(go[0]);
  const ProcRunningApplications applications;
  // Makes a new list on each call, so what `applications` remembers from earlier calls is part of
  // the test.
  auto nameOf = [&](pid_t pid) {
    for (auto& application : applications.list()) {
      if (application.processIdentifier == pid) return application.localizedName.value_or("");
    }
    return std::string();
  };
  EXPECT_EQ(nameOf(child), nameOf(::getpid())) << "forked, not yet exec'd";
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  ::close(go[1]);
  // Watches comm directly instead of through `applications`, so the check after it is the first
  // time the list looks since the exec.
  EXPECT_TRUE(waitUntil([&] {
    std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
    std::string name;
    return std::getline(comm, name) && name == "sleep";
  }));
  EXPECT_EQ(nameOf(child), "sleep");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(XdgUrlOpener, ResolvesTheProgramOnTheSearchPath) {
  TemporaryDirectory bin;
  writeFile(bin / "opener", "#!/bin/sh\n");
  fs::permissions(bin / "opener", fs::perms::owner_all);
  writeFile(bin / "plain", "");
  // The first directory does not exist, so the search has to go on past it to the second.
  const std::string path = "/nonexistent:" + bin.path().string();
  EXPECT_EQ(XdgUrlOpener::resolve("opener", path.c_str()), (bin / "opener").string());
  EXPECT_EQ(XdgUrlOpener::resolve("plain", path.c_str()), std::nullopt) << "not executable";
  EXPECT_EQ(XdgUrlOpener::resolve("missing", path.c_str()), std::nullopt);
  // A name with a slash is returned unchanged, without a search and without a check that the file
  // exists.
  EXPECT_EQ(XdgUrlOpener::resolve("./relative/x", path.c_str()), "./relative/x");
  EXPECT_EQ(XdgUrlOpener::resolve("", path.c_str()), std::nullopt);
}

TEST(XdgUrlOpener, AMissingProgramIsAnError) {
  const auto unstartable = XdgUrlOpener("/nonexistent/xdg-open").start("https://cuewright.com/");
  ASSERT_FALSE(unstartable) << "a path is used as it is, and a failure to run it is seen";
  EXPECT_EQ(unstartable.error().code, ENOENT);
  // A bare name is looked up on PATH when start() is called, so the changed variable has to stay
  // in force until then.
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

  // The second attempt comes from the same process, so the lock must belong to the open file: a
  // classic POSIX record lock belongs to the process and would let it through.
  auto second = InstanceLock::acquire(container.path());
  ASSERT_FALSE(second);
  ASSERT_TRUE(std::holds_alternative<InstanceLock::Held>(second.error()));
  EXPECT_EQ(std::get<InstanceLock::Held>(second.error()).holder, ::getpid());

  // Destroying the holder's object is what gives up the lock.
  std::move(first).value().reset();
  auto third = InstanceLock::acquire(container.path());
  EXPECT_TRUE(third);
}

TEST(InstanceLock, ALinkInItsPlaceIsNotFollowed) {
  TemporaryDirectory container;
  // The target exists, so following the link would open it and the acquire would succeed.
  writeFile(container / "elsewhere", "");
  fs::create_symlink(container / "elsewhere", container / "bridge.lock");
  const auto lock = InstanceLock::acquire(container.path());
  ASSERT_FALSE(lock);
  // The failure is an Error and not Held, since there is no holder to name.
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

  // An unknown name is refused when the factory is asked for, before any ports are created.
  const auto unknown = makeMidiPortsFactory("alsa", scheduler, clock);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "unknown MIDI back end \"alsa\": use jack or loopback");
}

TEST(DisplayAccessibilityTrust, NeedsADisplayThatOpens) {
  {
    ScopedEnvironment display("DISPLAY", "");
    EXPECT_FALSE(DisplayAccessibilityTrust().isProcessTrusted());
  }
  // The variable is set but the connection fails, so having a DISPLAY value is not enough to be
  // trusted.
  ScopedEnvironment display("DISPLAY", ":987");  // no such server
  EXPECT_FALSE(DisplayAccessibilityTrust().isProcessTrusted());
}

}  // namespace
}  // namespace cuewright::testing
