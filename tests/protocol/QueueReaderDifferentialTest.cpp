// The bridge's reader against the literal algorithm: the same queue in two
// directories, one drained through the queue's operations, the other by
// listing afresh at every step; what each hands out and what each leaves
// must agree after every step.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <vector>

#include "FakeClock.h"
#include "FakeWakeUp.h"
#include "LiteralCommandQueue.h"
#include "QueueTestSupport.h"
#include "protocol/CommandQueue.h"

namespace cuewright {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

enum class Kind {
  command,         // decodes
  undecodable,     // not JSON, or not a command
  hidden,          // ".<name>.json": never looked at
  otherExtension,  // ".txt": never looked at
  upperCase,       // ".JSON": a command like any other
  emptyDirectory,  // removed, never read
  oversized,       // larger than a command can be: deleted unread
  link,            // a symbolic link to a command outside: the link goes
};

struct Entry {
  Kind kind;
  std::uint64_t clock;  // the name's clock reading: its place in name order
  nanoseconds age;      // of its modification time, when it is put in place
  std::string id;       // requestId of a command
};

std::string queueName(const Entry& entry) {
  char digits[21];
  std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(entry.clock));
  // The UUID part is derived from the id, so both queues get the same name.
  std::string uuid = "00000000-0000-4000-8000-000000000000";
  for (std::size_t i = 0; i < entry.id.size() && i < 12; ++i) uuid[24 + i] = entry.id[i];
  const std::string name = std::string(digits) + "-" + uuid;
  switch (entry.kind) {
    case Kind::hidden:
      return "." + name + ".json";
    case Kind::otherExtension:
      return name + ".txt";
    case Kind::upperCase:
      return name + ".JSON";
    default:
      return name + ".json";
  }
}

std::string commandText(const std::string& id) {
  return R"({"type":"hello","requestId":")" + id + R"("})";
}

// The two queues and the one virtual clock they are read on.
class TwinQueues {
 public:
  TwinQueues() {
    fs::create_directories(bridgeQueue());
    fs::create_directories(literalQueue());
    fs::create_directories(root.path() / "outside");
  }

  fs::path bridgeQueue() const { return root.path() / "bridge" / kCommandQueueDirectoryName; }
  fs::path literalQueue() const { return root.path() / "literal" / kCommandQueueDirectoryName; }

  void add(const Entry& entry) {
    for (const auto& queue : {bridgeQueue(), literalQueue()}) put(queue, entry);
  }

  // What a step hands out: the requestId, or "-" for nothing.
  std::string takeBridge() { return describe(dequeueNextCommand(context)); }
  std::string takeLiteral() {
    return describe(literal::dequeueNextCommand(literalQueue(), clock.wallNow()).command);
  }
  bool pendingBridge() { return hasPendingCommands(context); }
  bool pendingLiteral() { return literal::hasPendingCommands(literalQueue(), clock.wallNow()); }
  void purge(double olderThanSeconds) {
    purgeStaleCommands(olderThanSeconds, context);
    literal::purgeStaleCommands(literalQueue(), olderThanSeconds, clock.wallNow());
  }

  // Moves the wall clock, either way.
  void moveWall(nanoseconds by) {
    if (by >= 0ns) {
      clock.advance(by);
    } else {
      clock.setWallMs(clock.wallMs() +
                      std::chrono::duration_cast<std::chrono::milliseconds>(by).count());
    }
  }

  static std::vector<std::string> namesIn(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::FakeClock clock;

 private:
  static std::string describe(const std::optional<BridgeCommand>& command) {
    return command ? command->requestId.value_or("?") : "-";
  }

  void put(const fs::path& queue, const Entry& entry) {
    const fs::path path = queue / queueName(entry);
    switch (entry.kind) {
      case Kind::emptyDirectory:
        fs::create_directory(path);
        break;
      case Kind::link: {
        const fs::path target = root.path() / "outside" / entry.id;
        testing::writeFile(target, commandText(entry.id));
        fs::create_symlink(target, path);
        break;
      }
      case Kind::undecodable:
        testing::writeFile(path, entry.id.size() % 2 ? "{not json" : R"({"type":5})");
        break;
      case Kind::oversized:
        testing::writeFile(path, commandText(entry.id));
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kMaxCommandFileBytes + 1)), 0)
            << path;  // sparse
        break;
      default:
        testing::writeFile(path, commandText(entry.id));
    }
    testing::setModificationTime(path, clock.wallNow() - entry.age);
  }

  testing::TemporaryDirectory root;
  testing::FixedContainer container{root.path() / "bridge"};
  testing::FakeWakeUp poster;
  CommandQueueContext context{container, poster, clock};
};

// ---- Generated queues -------------------------------------------------------

class Generator {
 public:
  explicit Generator(unsigned seed) : random_(seed) {}

  int upTo(int n) { return std::uniform_int_distribution<int>(0, n)(random_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(random_); }

  Kind kind() {
    static constexpr Kind kinds[] = {Kind::undecodable, Kind::hidden,         Kind::otherExtension,
                                     Kind::upperCase,   Kind::emptyDirectory, Kind::oversized,
                                     Kind::link};
    return chance(0.6) ? Kind::command : kinds[upTo(std::size(kinds) - 1)];
  }

  // Mixed ages, with the ones at and around the 10-second edge well represented.
  nanoseconds age() {
    switch (upTo(5)) {
      case 0:
        return 10s;
      case 1:
        return 10s + nanoseconds(1 + upTo(2));
      case 2:
        return 10s - nanoseconds(1 + upTo(2));
      default:
        return std::chrono::milliseconds(upTo(17'000) - 3'000);  // -3 s to 14 s
    }
  }

  // A wall-clock move between steps: mostly small, sometimes past the edge,
  // sometimes backwards.
  nanoseconds wallMove() {
    const int pick = upTo(19);
    if (pick < 12) return std::chrono::milliseconds(upTo(500));
    if (pick < 15) return std::chrono::milliseconds(1'000 + upTo(3'000));
    if (pick < 17) return 10s + std::chrono::milliseconds(upTo(2'000));
    return -std::chrono::milliseconds(100 + upTo(15'000));
  }

  std::string id() { return "c" + std::to_string(next_++); }

 private:
  std::mt19937 random_;
  int next_ = 0;
};

TEST(QueueReaderDifferential, HandsOutAndLeavesWhatTheLiteralAlgorithmDoes) {
  int steps = 0;
  int taken = 0;
  for (unsigned seed = 1; seed <= 150; ++seed) {
    Generator generate(seed);
    TwinQueues twins;
    std::uint64_t arrivalClock = 2'000'000;  // arrivals sort after the initial queue
    const int initial = generate.upTo(30);
    for (int i = 0; i < initial; ++i) {
      twins.add({generate.kind(), static_cast<std::uint64_t>(generate.upTo(1'000'000)),
                 generate.age(), generate.id()});
    }
    const int count = 2 * initial + 20;
    for (int step = 0; step < count; ++step) {
      const auto where = ::testing::Message() << "seed " << seed << ", step " << step;
      const int op = generate.upTo(19);
      if (op < 9) {
        const std::string bridge = twins.takeBridge();
        ASSERT_EQ(bridge, twins.takeLiteral()) << where << " (take)";
        taken += bridge != "-";
      } else if (op < 17) {
        ASSERT_EQ(twins.pendingBridge(), twins.pendingLiteral()) << where << " (pending)";
      } else {
        twins.purge(op == 17 ? 0.0 : kStaleCommandAgeSeconds);
      }
      ASSERT_EQ(testing::namesIn(twins.bridgeQueue()), testing::namesIn(twins.literalQueue()))
          << where << " (files left)";
      ++steps;

      twins.moveWall(generate.wallMove());
      if (generate.chance(0.2)) {
        for (int n = 1 + generate.upTo(2); n > 0; --n) {
          twins.add({generate.kind(), arrivalClock++, 0ns, generate.id()});
        }
      }
    }
  }
  // The generator must exercise what it claims to.
  EXPECT_GT(taken, steps / 10);
}

// ---- The boundary cases, one by one ----------------------------------------

// A script of steps, and what each of the two readers answers, one word per
// step: the requestId taken or "-", "yes"/"no" for a look for work, nothing
// for a clock move or an arrival.
struct Script {
  const char* name;
  std::vector<Entry> queue;
  std::vector<std::string>
      steps;                 // "take", "pending", "wall <ms>", "arrive <clock> <id>", "purge0"
  std::string bridge;        // the answers
  std::string literal = {};  // when it differs from the bridge's
};

std::string run(TwinQueues& twins, const Script& script, bool bridge) {
  std::ostringstream answers;
  for (const auto& step : script.steps) {
    std::istringstream words(step);
    std::string verb;
    words >> verb;
    if (verb == "take") {
      answers << (bridge ? twins.takeBridge() : twins.takeLiteral()) << ' ';
    } else if (verb == "pending") {
      answers << ((bridge ? twins.pendingBridge() : twins.pendingLiteral()) ? "yes " : "no ");
    } else if (verb == "wall") {
      long long ms = 0;
      words >> ms;
      twins.moveWall(std::chrono::milliseconds(ms));
    } else if (verb == "arrive") {
      Entry entry{Kind::command, 0, 0ns, ""};
      words >> entry.clock >> entry.id;
      twins.add(entry);
    } else if (verb == "purge0") {
      twins.purge(0);
    }
  }
  std::string text = answers.str();
  if (!text.empty()) text.pop_back();
  return text;
}

void PrintTo(const Script& script, std::ostream* out) {
  *out << script.name;
}

class QueueBoundaries : public ::testing::TestWithParam<Script> {};

TEST_P(QueueBoundaries, BothReadersAnswerAsExpected) {
  const Script& script = GetParam();
  // Each reader on a queue of its own, so that the literal answers are its own.
  TwinQueues forBridge;
  TwinQueues forLiteral;
  for (const auto& entry : script.queue) {
    forBridge.add(entry);
    forLiteral.add(entry);
  }
  EXPECT_EQ(run(forBridge, script, true), script.bridge);
  EXPECT_EQ(run(forLiteral, script, false),
            script.literal.empty() ? script.bridge : script.literal);
  EXPECT_EQ(testing::namesIn(forBridge.bridgeQueue()), testing::namesIn(forLiteral.literalQueue()));
}

Entry command(std::uint64_t clock, nanoseconds age, std::string id) {
  return {Kind::command, clock, age, std::move(id)};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueueBoundaries,
    ::testing::Values(
        Script{"ExactlyTenSecondsIsStillFresh", {command(1, 10s, "a")}, {"take"}, "a"},
        Script{"ExactlyTenSecondsAfterTheListingIsStillFresh",
               {command(1, 0s, "a"), command(2, 0s, "b")},
               {"take", "wall 10000", "take"},
               "a b"},
        Script{"ANanosecondMoreIsStale", {command(1, 10s + 1ns, "a")}, {"pending", "take"}, "no -"},
        Script{"FromTheFutureIsFresh", {command(1, -5s, "a")}, {"take"}, "a"},
        Script{"StaleWhileTheDrainIsUnderWay",
               {command(1, 5s, "a"), command(2, 9900ms, "b"), command(3, 1s, "c")},
               {"take", "wall 200", "take", "pending"},
               "a c no"},
        Script{"YoungAgainWhenTheClockStepsBackBeforeTheLook",
               {command(1, 10500ms, "a")},
               {"wall -1000", "take"},
               "a"},
        Script{"GoneForGoodWhenTheClockStepsBackAfterTheLook",
               {command(1, 10500ms, "a")},
               {"pending", "wall -1000", "take"},
               "no -"},
        // c keeps the listed entries from running out while x, unlisted,
        // goes stale: it must be purged all the same.
        Script{"AnUnlistedArrivalIsPurgedWhenItGoesStale",
               {command(1, 0s, "a"), command(2, 0s, "b"), command(3, -20s, "c")},
               {"take", "arrive 9 x", "wall 10001", "pending", "wall -5000", "take", "take"},
               "a yes c -"},
        Script{"AnArrivalSortingAfterTheRestComesLast",
               {command(1, 0s, "a"), command(2, 0s, "b")},
               {"take", "arrive 9 x", "take", "take", "pending"},
               "a b x no"},
        // A write in flight while the directory was listed breaks the rule
        // that arrivals sort last: the bridge then takes it after what it
        // listed, the literal reader at once. Each takes it once.
        Script{"AnArrivalSortingBeforeTheRestIsTakenOnceAfterIt",
               {command(10, 0s, "a"), command(20, 0s, "b")},
               {"take", "arrive 15 x", "take", "take", "pending"},
               "a b x no",
               "a x b no"},
        Script{"StartUpPurgeSparesOnlyTheSameInstant",
               {command(1, 0s, "a"), command(2, 1ns, "b")},
               {"purge0", "take", "take"},
               "a -"},
        Script{"OnlyVisibleJsonNamesCountInAnyCase",
               {{Kind::hidden, 1, 0s, "h"},
                {Kind::otherExtension, 2, 0s, "t"},
                {Kind::upperCase, 3, 0s, "u"}},
               {"pending", "take", "pending"},
               "yes u no"},
        Script{"EntriesThatAreNotCommandsAreSkippedInOneStep",
               {{Kind::undecodable, 1, 0s, "x"},
                {Kind::emptyDirectory, 2, 0s, "d"},
                {Kind::oversized, 3, 0s, "o"},
                {Kind::link, 4, 0s, "l"},
                command(5, 0s, "a")},
               {"take", "pending"},
               "a no"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cuewright
