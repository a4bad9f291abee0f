/*
 * Exercises a command queue kept as files in a folder, with one JSON file for each command.
 * Enqueueing writes a file whose name starts with a clock reading and then posts a wake-up.
 * Dequeueing takes the first usable file in name order, deletes it and posts again if more follow.
 * The tests run on a temporary folder, a fake clock and a counting wake-up, so age and order are
 * set rather than waited for. Many of them plant files by hand to cover stale, broken, oversized,
 * foreign or undeletable entries.
 */
#include "protocol/CommandQueue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <regex>
#include <set>
#include <vector>

#include "FakeClock.h"
#include "FakeWakeUp.h"
#include "QueueTestSupport.h"
#include "RefusedDeletion.h"
#include "SmallFileSystem.h"
#include "support/RandomUuid.h"
#include "support/SystemLog.h"

namespace cuewright {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeWakeUp;
using testing::FixedContainer;
using testing::namesIn;
using testing::TemporaryDirectory;

// Pads the clock to 20 digits, the width of the largest 64-bit value, so that sorting names as
// text sorts them by number. A clock of 100 gives 17 zeros and then 100. The buffer has one more
// place for the terminator.
std::string fileName(unsigned long long clock, const std::string& extension = "json") {
  char digits[21];
  std::snprintf(digits, sizeof digits, "%020llu", clock);
  return std::string(digits) + "-" + newRandomUuid() + "." + extension;
}

// The id goes into the JSON unescaped, so it must not contain quotes, backslashes or control
// characters.
std::string command(const std::string& requestId) {
  return R"({"type":"hello","requestId":")" + requestId + R"("})";
}

// Only the uptime reading matters for a name.
class UptimeAt final : public Clock {
 public:
  explicit UptimeAt(std::uint64_t ns) : ns_(ns) {}
  std::chrono::system_clock::time_point wallNow() const override { return {}; }
  std::uint64_t uptimeNs() const override { return ns_; }

 private:
  std::uint64_t ns_;
};

class CommandQueueTest : public ::testing::Test {
 protected:
  // The sink is global and the one set by captureLog holds a pointer to this fixture, so it has to
  // go before the fixture does.
  void TearDown() override { systemlog::setSink({}); }

  fs::path queue() const { return root.path() / "CommandQueue"; }

  // A queue file with the given content, modified `age` before the clock's now.
  fs::path put(const std::string& name, const std::string& content,
               std::chrono::nanoseconds age = 1s) {
    fs::create_directories(queue());
    const fs::path path = queue() / name;
    testing::writeFile(path, content);
    // The age is counted from the fake clock, so no test has to wait. A negative age puts the file
    // in the future.
    testing::setModificationTime(path, clock.wallNow() - age);
    return path;
  }

  void captureLog() {
    // The line arrives as a view, so its text is copied into the vector to outlast the call.
    systemlog::setSink([this](std::string_view line) { logged.emplace_back(line); });
  }

  // The order of these members matters: container is built from the path of root, and context from
  // the container, poster and clock above it.
  TemporaryDirectory root;
  FixedContainer container{root.path()};
  FakeWakeUp poster;
  FakeClock clock;
  CommandQueueContext context{container, poster, clock};
  std::vector<std::string> logged;
};

TEST(RandomUuid, IsVersionFourInCanonicalUpperCaseAndDoesNotRepeat) {
  // The fixed 4 is the UUID version, and the set 89AB holds the values its variant digit may take.
  const std::regex format("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> uuids;
  for (int i = 0; i < 1000; ++i) {
    const std::string uuid = newRandomUuid();
    ASSERT_TRUE(std::regex_match(uuid, format)) << uuid;
    uuids.insert(uuid);
  }
  EXPECT_EQ(uuids.size(), 1000u);
}

TEST_F(CommandQueueTest, FileNameIsClockUuidAndExtensionIn62Characters) {
  const std::regex format("[0-9]{20}-[-0-9A-F]{36}\\.json");
  const std::string name = newCommandFileName(clock);
  // 20 digits, a dash, 36 characters of UUID and the five of ".json" make 62.
  EXPECT_EQ(name.size(), 62u);
  EXPECT_TRUE(std::regex_match(name, format)) << name;
  EXPECT_EQ(name.substr(0, 21), "00000000001000000000-");

  // The largest reading fills all 20 digits, so the length of the name does not depend on the
  // clock.
  const UptimeAt largest(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(newCommandFileName(largest).substr(0, 21), "18446744073709551615-");
  EXPECT_EQ(newCommandFileName(largest).size(), 62u);
}

TEST_F(CommandQueueTest, EnqueueWritesTheWholeMessageCompactOwnerOnlyAndPosts) {
  const auto message = json::Json::parse(
      R"({"type":"transport","action":"play","futureKey":{"nested":[1,2.5,"x"]},"sequence":7})");
  ASSERT_TRUE(enqueueCommand(message, context));
  // A stored command posts one wake-up. The refusal tests below rely on the same counter staying
  // at 0.
  EXPECT_EQ(poster.posts, 1);

  const auto names = namesIn(queue());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].size(), 62u);
  const std::string content = testing::readFile(queue() / names[0]);
  EXPECT_EQ(content, message.dump());  // compact, every key kept
  EXPECT_EQ(testing::permissionBits(queue() / names[0]), 0600u);
  EXPECT_EQ(testing::permissionBits(queue()), 0700u);

  const auto taken = dequeueNextCommand(context);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->type, "transport");
  EXPECT_EQ(taken->sequence, 7);
  EXPECT_TRUE(namesIn(queue()).empty());
}

TEST_F(CommandQueueTest, QueueDirectoryIsCreatedOwnerOnlyWithItsParents) {
  // Neither a nor b exists yet. The missing parent gets the owner-only mode as well, not just the
  // queue folder itself.
  const FixedContainer deep(root.path() / "a" / "b");
  const CommandQueueContext deepContext{deep, poster, clock};
  const auto directory = commandQueueDirectory(deepContext);
  ASSERT_TRUE(directory);
  EXPECT_EQ(*directory, root.path() / "a" / "b" / "CommandQueue");
  EXPECT_TRUE(fs::is_directory(*directory));
  EXPECT_EQ(testing::permissionBits(*directory), 0700u);
  EXPECT_EQ(testing::permissionBits(root.path() / "a" / "b"), 0700u);
}

TEST_F(CommandQueueTest, MessagesThatAreNotJsonContainersAreRefusedSilently) {
  captureLog();
  json::Json deep = json::Json::array();
  // Wraps the array in another one until it is deeper than the limit, so the message is a
  // container and is refused for its depth alone.
  for (int i = 0; i < json::kMaxNestingDepth + 5; ++i) deep = json::Json::array({deep});
  const std::vector<json::Json> refused = {
      json::Json("text"), json::Json(5), json::Json(nullptr),
      json::Json{{"type", "hello"}, {"x", std::nan("")}},
      json::Json{{"type", "hello"}, {"x", std::numeric_limits<double>::infinity()}},
      json::Json{{"type", std::string("\xff\xfe")}},
      // Its file would be over the size the bridge reads.
      json::Json{{"type", "hello"}, {"pad", std::string(kMaxCommandFileBytes, 'x')}}, deep};
  for (const auto& message : refused) EXPECT_FALSE(enqueueCommand(message, context));
  EXPECT_TRUE(logged.empty());
  EXPECT_EQ(poster.posts, 0);
  // Either outcome will do: the folder was not created at all, or it holds no leftover file.
  EXPECT_TRUE(!fs::exists(queue()) || namesIn(queue()).empty());

  // An array is a JSON container too: written, then found undecodable.
  EXPECT_TRUE(enqueueCommand(json::Json::array({1, 2}), context));
  // Enqueueing asks only for a container, and the command's fields are judged on reading. The
  // array therefore gets a file, which this call deletes without returning anything.
  EXPECT_FALSE(dequeueNextCommand(context));
  EXPECT_TRUE(namesIn(queue()).empty());
}

TEST_F(CommandQueueTest, WithoutAContainerNothingIsWrittenOrLogged) {
  captureLog();
  const FixedContainer none(std::nullopt);
  const CommandQueueContext noContainer{none, poster, clock};
  EXPECT_FALSE(commandQueueDirectory(noContainer));
  EXPECT_FALSE(enqueueCommand(json::Json{{"type", "hello"}}, noContainer));
  EXPECT_FALSE(hasPendingCommands(noContainer));
  EXPECT_FALSE(dequeueNextCommand(noContainer));
  purgeStaleCommands(0, noContainer);
  EXPECT_TRUE(logged.empty());
  EXPECT_EQ(poster.posts, 0);
}

// A queue folder that is there already is used only when it is a private
// folder of this user; otherwise the queue is as good as absent, and the
// folder is left as it was.
TEST_F(CommandQueueTest, AQueueFolderThatIsNotPrivateOrNotARealFolderIsRefusedAndLeftAlone) {
  captureLog();
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string refusal;
  };
  // Returns the preparation step instead of running it, so mode is captured by value. The separate
  // chmod sets the exact bits, which the umask would otherwise reduce.
  const auto folder = [this](mode_t mode) {
    return [this, mode] {
      fs::create_directory(queue());
      ::chmod(queue().c_str(), mode);
    };
  };
  const Case cases[] = {
      {"open to the group", folder(0770), "group or others have access to it (mode 0770)"},
      {"readable by all", folder(0755), "chmod 700 " + queue().string()},
      {"a link to a private folder",
       [this] {
         fs::create_directory(root / "elsewhere");
         ::chmod((root / "elsewhere").c_str(), 0700);
         fs::create_directory_symlink(root / "elsewhere", queue());
       },
       "symbolic link"},
      {"a file", [this] { testing::writeFile(queue(), "not a directory"); }, "not a directory"},
  };
  for (const auto& c : cases) {
    c.prepare();
    // lstat reads the entry itself, so for the link these are the mode bits of the link and not of
    // its target.
    struct stat before {};
    ::lstat(queue().c_str(), &before);
    const auto stored = enqueueCommand(json::Json{{"type", "hello"}}, context);
    ASSERT_FALSE(stored) << c.what;
    EXPECT_NE(stored.error().error.message.find(c.refusal), std::string::npos)
        << c.what << ": " << stored.error().error.message;
    EXPECT_EQ(stored.error().queueDirectory, std::nullopt) << c.what << ": no write was tried";
    EXPECT_EQ(testing::permissionBits(queue()), before.st_mode & 07777) << c.what;
    // Lists the queue only when it is a real folder. For the link, the check after this one looks
    // in the target for files written through it.
    if (fs::is_directory(fs::symlink_status(queue()))) {
      EXPECT_TRUE(namesIn(queue()).empty()) << c.what;
    }
    if (fs::is_symlink(queue())) {
      EXPECT_TRUE(namesIn(root / "elsewhere").empty()) << c.what;
    }
    // Clears the path for the next case. For the link this removes just the link, not the folder
    // behind it.
    fs::remove_all(queue());
  }
  EXPECT_TRUE(logged.empty());
  EXPECT_EQ(poster.posts, 0);
}

// A write refused by the file system says which folder and why, for the
// page, and logs the one line.
TEST_F(CommandQueueTest, AFailedWriteLogsTheOneLineAndNamesTheFolderAndTheReason) {
  // Mode 0700 lets the folder pass the privacy check, so what fails is the write itself.
  fs::create_directory(queue());
  ::chmod(queue().c_str(), 0700);
  testing::RefusedDeletion refused(queue());  // creating fails as deleting does
  if (!refused.holds()) GTEST_SKIP() << "writing cannot be refused here";
  captureLog();
  const auto stored = enqueueCommand(json::Json{{"type", "hello"}}, context);
  // Lifted before the assertions, so that an early return does not leave the folder locked for the
  // clean-up.
  refused.release();
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().error.code, EACCES);
  // Naming the folder tells a write that was tried and failed from a folder refused beforehand,
  // where this value is empty.
  EXPECT_EQ(stored.error().queueDirectory, queue());
  ASSERT_EQ(logged.size(), 1u);
  const std::string prefix =
      "Cuewright Dave Rudira: could not store native command: cannot create ";
  EXPECT_EQ(logged[0].substr(0, prefix.size()), prefix);
  // The name in the message shows that a command is first created under a temporary name, not
  // directly as a queue file.
  EXPECT_TRUE(logged[0].ends_with(".tmp: Permission denied")) << logged[0];
  EXPECT_EQ(poster.posts, 0);
  EXPECT_TRUE(namesIn(queue()).empty());
}

// A full or read-only file system: the errno reaches the caller, and a
// half-written file is not left behind.
TEST_F(CommandQueueTest, AFullOrReadOnlyFileSystemIsReportedWithItsReason) {
  const fs::path small = root / "small";
  fs::create_directory(small);
  const FixedContainer smallContainer(small);
  const CommandQueueContext smallContext{smallContainer, poster, clock};
  // Reduces a result to text, because a string is all that the function run on the small file
  // system hands back.
  const auto outcome = [&](const EnqueueStatus& stored) {
    if (stored) return std::string("stored");
    const auto& failure = stored.error();
    return std::string(std::strerror(failure.error.code)) + " in " +
           (failure.queueDirectory ? failure.queueDirectory->string() : "no folder");
  };
  captureLog();  // the child's lines stay in the child
  // The first command is stored while there is still room, which also creates the queue folder.
  // The second meets the full or read-only file system, so its failure comes from the write and
  // not from setting up the folder.
  const auto run = [&](bool full) {
    return testing::inSmallFileSystem(small, 64 * 1024, [&] {
      const json::Json message{{"type", "hello"}, {"pad", std::string(2000, 'x')}};
      std::string result = outcome(enqueueCommand(message, smallContext));  // makes the queue
      const fs::path queueFolder = small / kCommandQueueDirectoryName;
      if (full) {
        testing::fillUp(small);
      } else {
        ::mount(nullptr, small.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
      }
      result += "; " + outcome(enqueueCommand(message, smallContext));
      // A count of one means that the first command survived and the second left no partial file.
      result += "; " + std::to_string(namesIn(queueFolder).size()) + " file";
      return result;
    });
  };
  const std::string queueFolder = (small / kCommandQueueDirectoryName).string();
  const auto full = run(true);
  if (!full) GTEST_SKIP() << "no mount namespace here for a small file system";
  EXPECT_EQ(*full, "stored; No space left on device in " + queueFolder + "; 1 file");
  EXPECT_EQ(run(false), "stored; Read-only file system in " + queueFolder + "; 1 file");
}

TEST_F(CommandQueueTest, OnlyVisibleJsonNamesAreQueueFilesWhateverTheirCase) {
  // The others carry lower clocks or are much older, so reading or purging them by mistake would
  // show. The last one merely ends in the letters json without a dot, which is no extension.
  const auto upper = put(fileName(100, "JSON"), command("upper"));
  const auto text = put(fileName(50, "txt"), command("text"), 60s);
  const auto hidden = put("." + fileName(10), command("hidden"), 60s);
  const auto bare = put("00000000000000000001json", command("bare"), 60s);

  EXPECT_TRUE(hasPendingCommands(context));
  const auto taken = dequeueNextCommand(context);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->requestId, "upper");
  EXPECT_FALSE(fs::exists(upper));

  EXPECT_FALSE(hasPendingCommands(context));
  EXPECT_FALSE(dequeueNextCommand(context));
  purgeStaleCommands(0, context);
  // Never read, counted or purged, however old.
  EXPECT_TRUE(fs::exists(text));
  EXPECT_TRUE(fs::exists(hidden));
  EXPECT_TRUE(fs::exists(bare));
}

TEST_F(CommandQueueTest, NameOrderWinsOverModificationTimeAndTheRestIsSignalled) {
  // Written first and older, yet its clock of 200 sorts after 100. Taking files by time or in
  // directory order would return the wrong one.
  put(fileName(200), command("second"), 2s);  // older, listed first on most systems
  put(fileName(100), command("first"), 1s);

  const auto first = dequeueNextCommand(context);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->requestId, "first");
  EXPECT_EQ(poster.posts, 1);  // the re-post, before the call returns

  const auto second = dequeueNextCommand(context);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->requestId, "second");
  EXPECT_EQ(poster.posts, 1);  // nothing followed the last one
  EXPECT_FALSE(dequeueNextCommand(context));
}

TEST_F(CommandQueueTest, UndecodableFilesBeforeTheFirstGoodOneAreDeletedInOneCall) {
  const auto broken = put(fileName(1), "{not json");
  const auto wrongType = put(fileName(2), R"({"type":5})");
  const auto good = put(fileName(3), command("good"));

  const auto taken = dequeueNextCommand(context);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->requestId, "good");
  EXPECT_TRUE(namesIn(queue()).empty());
  // The broken files came before the good one and are gone, so nothing follows it and no wake-up
  // is posted.
  EXPECT_EQ(poster.posts, 0);
}

TEST_F(CommandQueueTest, UndecodableFilesAfterTheReturnedOneStillCountAsFollowing) {
  put(fileName(1), command("good"));
  const auto broken = put(fileName(2), "[]");
  EXPECT_TRUE(dequeueNextCommand(context));
  // The re-post depends on another file being there, not on its content. A wake-up can therefore
  // lead to a call that returns nothing, as the next one does.
  EXPECT_EQ(poster.posts, 1);
  EXPECT_FALSE(dequeueNextCommand(context));
  EXPECT_FALSE(fs::exists(broken));
}

TEST_F(CommandQueueTest, FilesOlderThanTenSecondsAreDiscardedUnread) {
  struct Case {
    std::chrono::nanoseconds age;
    bool returned;
  };
  // The limit is exclusive: exactly ten seconds is still taken and one millisecond more is not. A
  // file dated in the future counts as fresh.
  const Case cases[] = {{11s, false}, {10s + 1ms, false}, {10s, true}, {9s, true}, {-5s, true}};
  for (const auto& c : cases) {
    const auto path = put(fileName(1), command("c"), c.age);
    const auto taken = dequeueNextCommand(context);
    EXPECT_EQ(taken.has_value(), c.returned) << c.age.count();
    EXPECT_FALSE(fs::exists(path));
  }
  const auto stale = put(fileName(1), command("stale"), 11s);
  // Asking whether anything is pending also deletes stale files, so the question itself changes
  // the folder.
  EXPECT_FALSE(hasPendingCommands(context));
  EXPECT_FALSE(fs::exists(stale));
}

TEST_F(CommandQueueTest, StartUpPurgeDiscardsEverythingWrittenBefore) {
  put(fileName(1), command("a"), 1ms);
  put(fileName(2), command("b"), 5s);
  const auto sameInstant = put(fileName(3), command("c"), 0s);  // not strictly older
  // With a limit of 0, whatever is older than the clock's present instant goes: 1 ms and 5 s do,
  // an age of exactly 0 does not.
  purgeStaleCommands(0, context);
  EXPECT_EQ(namesIn(queue()), std::vector<std::string>{sameInstant.filename()});
}

TEST_F(CommandQueueTest, UnknownKeysAreKeptInTheFileAndIgnoredByTheReader) {
  ASSERT_TRUE(enqueueCommand(json::Json{{"type", "hello"}, {"pageBuild", "2031.4"}}, context));
  const auto names = namesIn(queue());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(json::Json::parse(testing::readFile(queue() / names[0]))["pageBuild"], "2031.4");
  const auto taken = dequeueNextCommand(context);
  ASSERT_TRUE(taken);
  BridgeCommand hello;
  hello.type = "hello";
  // The record equals a plain hello, so the extra key left no trace in any field.
  EXPECT_EQ(*taken, hello);
}

// Whatever else appears under a queue name is never followed or read, and
// does not stop the queue.
TEST_F(CommandQueueTest, EntriesThatAreNotRegularFilesAreRemovedNotRead) {
  TemporaryDirectory outside;
  const fs::path target = outside.path() / "target.json";
  testing::writeFile(target, command("through-link"));

  fs::create_directories(queue());
  fs::create_directory(queue() / fileName(1));  // empty directory: removed
  const fs::path full = queue() / fileName(2);  // non-empty directory: left alone
  fs::create_directory(full);
  testing::writeFile(full / "inside", "x");
  const fs::path fifo = queue() / fileName(3);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // opening it for reading would block
  const fs::path link = queue() / fileName(4);
  fs::create_symlink(target, link);
  const fs::path dangling = queue() / fileName(5);
  fs::create_symlink(outside.path() / "missing", dangling);
  const fs::path directoryLink = queue() / fileName(6);
  fs::create_directory_symlink(outside.path(), directoryLink);
  put(fileName(7), command("real"));

  // A single call has to get past all six odd entries to reach the real command. Stopping at the
  // first would leave the queue stuck.
  const auto taken = dequeueNextCommand(context);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->requestId, "real");
  // Deletion is not recursive, so the directory with content stays behind while the empty one, the
  // pipe and the links are gone.
  EXPECT_EQ(namesIn(queue()), std::vector<std::string>{full.filename()});
  EXPECT_EQ(testing::readFile(target), command("through-link"));  // not deleted through the link
  EXPECT_TRUE(fs::exists(full / "inside"));

  // The leftover directory is no pending command: a drain loop ends.
  EXPECT_FALSE(hasPendingCommands(context));
  EXPECT_FALSE(dequeueNextCommand(context));
}

TEST_F(CommandQueueTest, StaleSymbolicLinksAreAgedByThemselvesNotTheirTarget) {
  TemporaryDirectory outside;
  const fs::path target = outside.path() / "target.json";
  testing::writeFile(target, command("target"));
  fs::create_directories(queue());
  const fs::path link = queue() / fileName(1);
  fs::create_symlink(target, link);
  // The link is 60 seconds old and its target new. Reading the age through the link would make it
  // look fresh, and the purge would keep it.
  testing::setModificationTime(link, clock.wallNow() - 60s);
  testing::setModificationTime(target, clock.wallNow());
  purgeStaleCommands(10, context);
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(target));
}

// Valid commands padded with white space to a size: only the size decides.
TEST_F(CommandQueueTest, AFileOverOneMebibyteIsUndecodable) {
  struct Case {
    std::size_t size;
    bool taken;
  };
  // The limit is inclusive: 1048576 bytes are read and one byte more is not. An oversized file is
  // still deleted, so it cannot block the queue.
  const Case cases[] = {{1024 * 1024, true}, {1024 * 1024 + 1, false}, {64 * 1024 * 1024, false}};
  for (const auto& c : cases) {
    std::string content = command("padded");
    // JSON allows white space after the value, so the padded text stays a valid command at any
    // size.
    content.resize(c.size, ' ');
    const auto path = put(fileName(1), content);
    const auto taken = dequeueNextCommand(context);
    EXPECT_EQ(taken.has_value(), c.taken) << c.size;
    EXPECT_FALSE(fs::exists(path)) << c.size;
  }
}

TEST_F(CommandQueueTest, TemporariesOfDeadWritersGoOnceOutsideTheFreshnessWindow) {
  fs::create_directories(queue());
  const auto temporary = [&](std::chrono::nanoseconds age) {
    // The age only serves as the digits of the name here. What decides is the modification time
    // set below.
    const fs::path path = queue() / ("." + fileName(age.count()) + ".tmp");
    testing::writeFile(path, "{\"type\":\"he");
    testing::setModificationTime(path, clock.wallNow() - age);
    return path;
  };
  const auto dead = temporary(11s);
  const auto writing = temporary(1s);
  // Hidden, ending in .tmp and old, but without the clock and UUID of a queue name, so it is not
  // taken for one of the queue's own temporaries.
  const auto foreignHidden = put(".notes.json.tmp", "x", 60s);

  purgeStaleCommands(0, context);  // even at start-up a write in progress is spared
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(writing));
  EXPECT_TRUE(fs::exists(foreignHidden));
  EXPECT_FALSE(hasPendingCommands(context));
}

// Deleting is what normally keeps a command from being taken twice; a queue
// folder that refuses deletion must not turn the queue into a repeater.
TEST_F(CommandQueueTest, EntriesThatCannotBeDeletedAreTakenAtMostOnce) {
  put(fileName(1), command("first"));
  const auto broken = put(fileName(2), "{not json");
  put(fileName(3), command("second"));
  const auto stale = put(fileName(4), command("stale"), 11s);
  const fs::path full = queue() / fileName(5);  // a directory that cannot be emptied
  fs::create_directories(full / "inside");
  put(fileName(6), command("third"));

  testing::RefusedDeletion refused(queue());
  if (!refused.holds()) GTEST_SKIP() << "deletion cannot be refused here";

  std::vector<std::string> taken;
  // The bound of 100 steps turns a queue that hands out the same file again and again into a
  // failure instead of an endless loop.
  for (int step = 0; step < 100 && hasPendingCommands(context); ++step) {
    if (const auto next = dequeueNextCommand(context)) taken.push_back(*next->requestId);
  }
  // The broken file, the stale one and the directory between them are passed over, and the good
  // ones keep their name order although none could be deleted.
  EXPECT_EQ(taken, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_FALSE(dequeueNextCommand(context));
  EXPECT_EQ(namesIn(queue()).size(), 6u + 1);  // all still there, and the probe

  // The stale one is not handed out when the clock steps back and makes it young.
  clock.setWallMs(clock.wallMs() - 5000);
  // Going back five seconds makes the 11 second old file 6 seconds old, well within the limit. It
  // stays out because it was set aside before, not because of its age now.
  EXPECT_FALSE(hasPendingCommands(context));
  EXPECT_FALSE(dequeueNextCommand(context));
  EXPECT_TRUE(fs::exists(stale));

  // Once deletion works again, the next look removes what was set aside.
  refused.release();
  EXPECT_FALSE(hasPendingCommands(context));
  // The directory still has content, so it cannot be removed even now that deletion works.
  EXPECT_EQ(namesIn(queue()), std::vector<std::string>{full.filename()});
  EXPECT_FALSE(fs::exists(broken));
}

TEST_F(CommandQueueTest, WhatWasSetAsideStaysSoWhileTheQueueIsOutOfReach) {
  put(fileName(1), command("a"));
  testing::RefusedDeletion refused(queue());
  if (!refused.holds()) GTEST_SKIP() << "deletion cannot be refused here";
  ASSERT_TRUE(dequeueNextCommand(context));  // and it could not be deleted

  // Without access to the parent the queue folder cannot be looked at. That must not be taken for
  // an empty or new queue, or the memory of what was set aside would be lost.
  ASSERT_EQ(::chmod(root.path().c_str(), 0), 0);
  struct stat st {};
  ASSERT_NE(::stat(queue().c_str(), &st), 0);  // out of reach
  EXPECT_FALSE(hasPendingCommands(context));
  ASSERT_EQ(::chmod(root.path().c_str(), 0700), 0);
  // The file is readable again and still young, so forgetting it in between would hand out the
  // same command twice.
  EXPECT_FALSE(dequeueNextCommand(context));  // the same folder: still set aside
}

TEST_F(CommandQueueTest, DrainingTakesEveryEnqueuedCommandOnceInWritingOrder) {
  constexpr int kCount = 50;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(enqueueCommand(json::Json{{"type", "hello"}, {"sequence", i}}, context));
    // One nanosecond gives each file its own clock prefix. With equal prefixes the random UUID
    // would decide the order.
    clock.advance(1ns);
  }
  std::vector<std::int64_t> sequences;
  while (hasPendingCommands(context)) {
    if (const auto taken = dequeueNextCommand(context)) sequences.push_back(*taken->sequence);
  }
  ASSERT_EQ(sequences.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(sequences[i], i);
  // 50 writes post once each, and each take except the last posts again, which makes 50 + 49 = 99.
  EXPECT_EQ(poster.posts, kCount + kCount - 1);  // writes plus re-posts
}

// The re-post reaches an observer before dequeueNextCommand returns; one that
// drains at once from its handler takes the rest, in order.
TEST_F(CommandQueueTest, AnObserverMayDrainFromTheRepost) {
  put(fileName(1), command("a"));
  put(fileName(2), command("b"));
  put(fileName(3), command("c"));
  std::vector<std::string> taken;
  // The handler runs inside the outer dequeue call. Taking a posts and the handler takes b, which
  // posts again and a nested handler takes c. Nothing follows c, so the nesting ends there and the
  // calls return in reverse order.
  const auto observation = poster.observe([&] {
    if (const auto next = dequeueNextCommand(context)) taken.push_back(*next->requestId);
  });
  ASSERT_TRUE(observation);
  if (const auto first = dequeueNextCommand(context)) taken.push_back(*first->requestId);
  // Each command appears once, so a file must be out of the way before its re-post. Otherwise the
  // handler would find the same one again.
  EXPECT_EQ(taken, (std::vector<std::string>{"c", "b", "a"}));  // innermost handler first
  EXPECT_FALSE(hasPendingCommands(context));
}

}  // namespace
}  // namespace cuewright
