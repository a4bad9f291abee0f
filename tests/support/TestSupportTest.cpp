// The shared helpers for tests on real processes: a fault here would hide
// faults everywhere else, or leave processes and folders behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <utility>

#include "ChildProcess.h"
#include "FrameHeader.h"
#include "TemporaryDirectory.h"
#include "WaitUntil.h"

namespace cuewright::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a script through sh -c. The options come back by value, so a test can add pipes or
// environment changes before it starts the child.
ProcessOptions shell(const std::string& script) {
  ProcessOptions options;
  options.arguments = {"sh", "-c", script};
  return options;
}

// A child ended by a signal reports 128 plus the signal number, as a shell does: SIGTERM is 15, so
// the last row expects 143. In that row $$ is the shell's own process id, so the script kills
// itself.
TEST(ChildProcess, ReportsExitCodesAndSignalsInTheShellsForm) {
  struct Case {
    const char* script;
    int status;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -TERM $$", 128 + SIGTERM}};
  for (const auto& c : cases) {
    ChildProcess child(shell(c.script));
    ASSERT_TRUE(child.started()) << c.script;
    EXPECT_EQ(child.wait(), c.status) << c.script;
    // The system hands out a child's exit status once, so a repeated wait has to answer from a
    // remembered status.
    EXPECT_EQ(child.wait(), c.status) << "a second wait repeats the status";
  }
}

TEST(ChildProcess, AProgramThatCannotRunIsNotStarted) {
  ChildProcess child({.arguments = {"/nonexistent/cuewright-test-program"}});
  EXPECT_FALSE(child.started());
  // With no child there is no status to give, so the result is empty, just as when a wait runs out
  // of time.
  EXPECT_EQ(child.wait(1s), std::nullopt);
}

TEST(ChildProcess, WaitEndsAtItsBoundAndTheChildDiesWithTheObject) {
  pid_t pid = -1;
  {
    // exec replaces the shell with sleep, so the pid belongs to the sleeping process itself and
    // killing it leaves no orphan behind.
    ChildProcess child(shell("exec sleep 1000"));
    ASSERT_TRUE(child.started());
    // Copied out because the object is gone by the time waitpid asks about the child.
    pid = child.pid();
    EXPECT_EQ(child.wait(50ms), std::nullopt);
    EXPECT_TRUE(child.running());
  }
  // Killed and reaped: no such child any more.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  // A child still running would have made waitpid return 0, and one killed but not reaped its pid.
  // ECHILD rules out both.
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, TerminateEndsAChildThatHonoursSigterm) {
  ChildProcess child(shell("exec sleep 1000"));
  // 143 shows that SIGTERM itself ended the child; death by SIGKILL would give 137.
  EXPECT_EQ(child.terminate(), 128 + SIGTERM);
}

TEST(ChildProcess, TheEnvironmentIsTheTestsOwnWithTheChanges) {
  ::setenv("CUEWRIGHT_TEST_KEPT", "kept", 1);
  ::setenv("CUEWRIGHT_TEST_REMOVED", "present", 1);
  ::setenv("CUEWRIGHT_TEST_REPLACED", "old", 1);
  // ${NAME-unset} prints "unset" only when the variable is absent, not when it is empty, so the
  // script can tell removal from clearing.
  auto options = shell(
      "echo \"$CUEWRIGHT_TEST_KEPT ${CUEWRIGHT_TEST_REMOVED-unset} $CUEWRIGHT_TEST_REPLACED "
      "$CUEWRIGHT_TEST_NEW\"");
  options.output = Stream::pipe;
  options.unset("CUEWRIGHT_TEST_REMOVED").set("CUEWRIGHT_TEST_REPLACED", "new");
  options.set("CUEWRIGHT_TEST_NEW", "added");
  ChildProcess child(std::move(options));
  EXPECT_EQ(child.readOutput(), "kept unset new added\n");
  EXPECT_EQ(child.wait(), 0);
  // The changes apply to the child alone; the test process keeps its own value.
  EXPECT_STREQ(std::getenv("CUEWRIGHT_TEST_REPLACED"), "old");
}

TEST(ChildProcess, CommunicateMovesMoreThanAPipeHoldsBothWays) {
  // cat writes back while it reads: a harness that wrote everything before
  // reading would deadlock on full pipes.
  const std::string input(4 * 1024 * 1024, 'x');
  // cat ends only at end of input, so "done" on the error stream also proves that communicate
  // closed the child's input after the last byte.
  ChildProcess child({.arguments = {"sh", "-c", "cat; echo done >&2"},
                      .input = Stream::pipe,
                      .output = Stream::pipe,
                      .error = Stream::pipe});
  const Communication run = child.communicate(input);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output.size(), input.size());
  EXPECT_EQ(run.error, "done\n");
}

TEST(ChildProcess, CommunicateKillsAChildStillRunningAtTheBound) {
  // sleep neither reads its input nor closes its output, so nothing but the bound can end the
  // call. The status stays empty even though the child is dead afterwards.
  ChildProcess child({.arguments = {"sh", "-c", "exec sleep 1000"},
                      .input = Stream::pipe,
                      .output = Stream::pipe});
  const Communication run = child.communicate("", 200ms, true);
  EXPECT_TRUE(run.timedOut);
  EXPECT_EQ(run.status, std::nullopt);
  EXPECT_FALSE(child.running());
}

TEST(ChildProcess, AnAddressSpaceLimitReachesTheChild) {
  // The option is in bytes while ulimit -v prints units of 1024 bytes: 512 * 1024 * 1024 / 1024 =
  // 524288.
  ChildProcess child({.arguments = {"sh", "-c", "ulimit -v"},
                      .output = Stream::pipe,
                      .addressSpaceLimit = 512ull * 1024 * 1024});
  EXPECT_EQ(child.readOutput(), "524288\n");
  EXPECT_EQ(child.wait(), 0);
}

TEST(TemporaryDirectory, IsPrivateAndGoesWithEverythingInIt) {
  fs::path path;
  {
    TemporaryDirectory directory("cuewright-support");
    path = directory.path();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so a stray one of those
    // fails the test too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
    // A test that made a folder unwritable or unreadable still leaves nothing.
    fs::create_directories(directory / "locked" / "inner");
    // The unnamed stream closes at the end of this statement, so the file is written before its
    // folder is locked. The inner folder is then locked first, since an ordinary user cannot reach
    // it once the outer one has mode 0.
    std::ofstream(directory / "locked" / "inner" / "file") << "x";
    ::chmod((directory / "locked" / "inner").c_str(), 0500);
    ::chmod((directory / "locked").c_str(), 0);
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(FrameHeader, SplitsWholeFramesAndLeavesThePartialOne) {
  // The last frame announces ten bytes but brings three, so it must stay unconsumed.
  const std::string stream = framed("{}") + framed("") + framed("abc") + frameHeader(10) + "par";
  const SplitFrames split = splitFrames(stream);
  EXPECT_EQ(split.bodies, (std::vector<std::string>{"{}", "", "abc"}));
  // Each frame takes a four-byte header plus its body: 4 + 2, 4 + 0 and 4 + 3, or 17 bytes in all.
  EXPECT_EQ(split.consumed, 6u + 4u + 7u);
  EXPECT_EQ(frameLength(stream.substr(split.consumed)), 10u);
  EXPECT_EQ(frameLength("abc"), std::nullopt);
  // The largest 32-bit length comes back unchanged; frameLength itself sets no limit.
  EXPECT_EQ(frameLength(frameHeader(0xFFFFFFFFu)), 0xFFFFFFFFu);
}

// A pipe with some bytes written to it, its writing end kept open or not.
struct Pipe {
  // Nothing reads while the constructor writes, so the bytes must fit in the pipe's buffer or the
  // write would block.
  explicit Pipe(const std::string& bytes, bool keepOpen = true) {
    EXPECT_EQ(::pipe(ends), 0);
    EXPECT_TRUE(writeFully(ends[1], bytes.data(), bytes.size()));
    // The slot becomes -1 so that the destructor does not close the same descriptor twice. Closing
    // this end lets a reader see end of input.
    if (!keepOpen) ::close(std::exchange(ends[1], -1));
  }
  ~Pipe() {
    for (int fd : ends) {
      if (fd >= 0) ::close(fd);
    }
  }
  int ends[2] = {-1, -1};
};

TEST(FrameHeader, ReadsFramesBackAndGivesUpAtTheBound) {
  // With the writing end kept open a reader never sees end of input, so the two cut-short rows can
  // only end at the time bound. An empty body is a frame and gives "", which differs from no frame
  // at all.
  struct Case {
    const char* name;
    std::string bytes;
    bool keepOpen;
    std::uint32_t maxLength;
    std::optional<std::string> body;
  } cases[] = {
      {"whole", framed("hello"), true, 100, "hello"},
      {"empty body", framed(""), true, 100, ""},
      {"half a header, then nothing", frameHeader(5).substr(0, 2), true, 100, std::nullopt},
      {"a body cut short, then nothing", frameHeader(5) + "he", true, 100, std::nullopt},
      {"over the limit", framed("hello"), true, 4, std::nullopt},
      {"end of input", "", false, 100, std::nullopt},
  };
  for (const auto& c : cases) {
    Pipe pipe(c.bytes, c.keepOpen);
    EXPECT_EQ(readFrame(pipe.ends[0], 100ms, c.maxLength), c.body) << c.name;
  }
  Pipe written("");
  ASSERT_TRUE(writeFrame(written.ends[1], "abc"));
  EXPECT_EQ(readFrame(written.ends[0]), "abc");
}

TEST(WaitUntil, HoldsAsSoonAsTheConditionDoesAndGivesUpAtTheBound) {
  int steps = 0;
  // The third step makes the condition true and the wait ends there; one more step would make the
  // count 4.
  EXPECT_TRUE(waitUntil([&] { return steps >= 3; }, 30s, [&] { ++steps; }));
  EXPECT_EQ(steps, 3);
  EXPECT_FALSE(waitUntil([] { return false; }, 20ms));
}

}  // namespace
}  // namespace cuewright::testing
