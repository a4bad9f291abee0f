// The queue between real processes: writers (native hosts, or the test peer)
// on one side, a reader that drains on the wake-up signal on the other.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "ChildProcess.h"
#include "ContainerTestSupport.h"
#include "FrameHeader.h"
#include "TemporaryDirectory.h"
#include "WaitUntil.h"
#include "platform/linux/ipc/EnvironmentContainer.h"
#include "platform/linux/ipc/WakeUpSocket.h"
#include "protocol/CommandQueue.h"

namespace cuewright {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::containerAt;
using testing::ProcessOptions;
using testing::Stream;
using testing::TemporaryDirectory;

json::Json helloFrom(const std::string& writer, int sequence, std::size_t padding = 0) {
  json::Json message = {{"type", "hello"},
                        {"protocolVersion", 2},
                        {"clientId", writer},
                        {"requestId", writer + "-" + std::to_string(sequence)},
                        {"sequence", sequence}};
  if (padding > 0) message["padding"] = std::string(padding, 'p');
  return message;
}

// The system clocks with the wall clock an hour behind: no command ages past
// the 10 s freshness window. How far a loaded machine lets a reader fall
// behind its writers is the scheduler's to stretch; these tests are about
// what reaches the reader, and the window has tests of its own.
class ClockWithoutStaleness final : public Clock {
 public:
  std::chrono::system_clock::time_point wallNow() const override {
    return SystemClock::instance().wallNow() - std::chrono::hours(1);
  }
  std::uint64_t uptimeNs() const override { return SystemClock::instance().uptimeNs(); }
};

// The bridge side: drains the queue on every wake-up, and every 50 ms as the
// heartbeat would.
class Reader {
 public:
  explicit Reader(const SharedContainer& container)
      : poster_(container),
        context_{container, poster_, clock_},
        socket_(WakeUpSocket::bind(container)) {}

  bool observing() const { return socket_.hasValue(); }

  // Drains until `done` holds after a drain, or the time is up.
  template <typename Done>
  bool drainUntil(Done&& done, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{(*socket_)->fd(), POLLIN, 0};
      ::poll(&p, 1, 50);
      (*socket_)->takeSignals();
      drain();
      if (done()) return true;
    }
    return false;
  }

  void drain() {
    while (hasPendingCommands(context_)) step();
  }

  void step() {
    if (auto command = dequeueNextCommand(context_)) taken.push_back(std::move(*command));
  }

  std::vector<BridgeCommand> taken;

 private:
  ClockWithoutStaleness clock_;
  WakeUpSocketPoster poster_;
  CommandQueueContext context_;
  Result<std::unique_ptr<WakeUpSocket>> socket_;
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each writer's commands, in the order they were taken.
std::map<std::string, std::vector<std::int64_t>> sequencesByWriter(
    const std::vector<BridgeCommand>& taken) {
  std::map<std::string, std::vector<std::int64_t>> byWriter;
  for (const auto& command : taken)
    byWriter[command.clientId.value_or("?")].push_back(*command.sequence);
  return byWriter;
}

// What a drain that fell short lacks: each writer's missing sequence numbers
// (the first few), and the queue files still there.
std::string missingAndLeft(const std::vector<BridgeCommand>& taken, int perWriter,
                           const fs::path& queue) {
  std::ostringstream out;
  for (const auto& [writer, sequences] : sequencesByWriter(taken)) {
    std::set<std::int64_t> seen(sequences.begin(), sequences.end());
    std::vector<std::int64_t> missing;
    for (int i = 0; i < perWriter; ++i) {
      if (!seen.contains(i)) missing.push_back(i);
    }
    if (missing.empty()) continue;
    out << writer << " lacks " << missing.size() << " (";
    for (std::size_t i = 0; i < missing.size() && i < 8; ++i) out << (i ? " " : "") << missing[i];
    out << (missing.size() > 8 ? " …" : "") << "); ";
  }
  std::error_code ignored;
  std::size_t left = 0;
  for (const auto& entry : fs::directory_iterator(queue, ignored)) {
    if (left++ < 3) out << "left: " << entry.path().filename().string() << "; ";
  }
  out << left << " files left in the queue";
  return out.str();
}

ProcessOptions onContainer(std::vector<std::string> arguments, const fs::path& container) {
  ProcessOptions options;
  options.arguments = std::move(arguments);
  options.set("CUEWRIGHT_GROUP_CONTAINER", container.string());
  return options;
}

// The test peer queuing `count` commands through the queue functions alone,
// with a pause between them, each padded with an unknown key.
std::unique_ptr<ChildProcess> startPeer(const fs::path& container, const std::string& writer,
                                        int count, std::chrono::microseconds gap,
                                        std::size_t padding = 0) {
  ProcessOptions options =
      onContainer({CUEWRIGHT_QUEUE_PEER, "enqueue", writer, std::to_string(count),
                   std::to_string(gap.count()), std::to_string(padding)},
                  container);
  options.output = Stream::null;  // the count it prints
  return std::make_unique<ChildProcess>(std::move(options));
}

// One native host with a long-lived input, as a browser port keeps it.
// A thread feeds it `count` messages while another reads its replies.
class HostSession {
 public:
  HostSession(const fs::path& container, std::string writer, int count,
              std::chrono::microseconds gap, std::size_t padding = 0)
      : process_(
            withPipes(onContainer({CUEWRIGHT_NATIVE_HOST, "chrome-extension://test/"}, container))),
        writer_(std::move(writer)) {
    feeder_ = std::thread([this, count, gap, padding] {
      for (int i = 0; i < count; ++i) {
        if (!testing::writeFrame(process_.input(), helloFrom(writer_, i, padding).dump())) break;
        std::this_thread::sleep_for(gap);
      }
      process_.closeInput();
    });
    replies_ = std::thread([this] {
      while (const auto reply = testing::readFrame(process_.output())) {
        const auto parsed = json::parse(*reply);
        if (parsed && parsed->value("ok", false) && parsed->value("phase", "") == "queued") {
          ++accepted_;
        }
        ++answered_;
      }
    });
  }
  ~HostSession() {
    process_.signal(SIGKILL);
    join();
  }

  void join() {
    if (feeder_.joinable()) feeder_.join();
    if (replies_.joinable()) replies_.join();
  }
  void kill() { process_.signal(SIGKILL); }
  std::optional<int> wait() { return process_.wait(); }
  int accepted() const { return accepted_; }
  int answered() const { return answered_; }

 private:
  static ProcessOptions withPipes(ProcessOptions options) {
    options.input = Stream::pipe;
    options.output = Stream::pipe;
    return options;
  }

  ChildProcess process_;
  std::string writer_;
  std::thread feeder_;
  std::thread replies_;
  std::atomic<int> accepted_{0};
  std::atomic<int> answered_{0};
};

class QueueProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

  TemporaryDirectory root;
  const EnvironmentContainer container = containerAt(root.path());
};

TEST_F(QueueProcessTest, AWakeUpPostedInOneProcessIsObservedInAnother) {
  auto socket = WakeUpSocket::bind(container);
  ASSERT_TRUE(socket) << socket.error().message;
  ChildProcess peer(onContainer({CUEWRIGHT_QUEUE_PEER, "post", "1"}, root.path()));
  ASSERT_TRUE(peer.started());
  EXPECT_EQ(peer.wait(), 0);
  pollfd ready{(*socket)->fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, static_cast<int>(testing::kWaitBound.count() * 1000)), 1);
  EXPECT_TRUE((*socket)->takeSignals());
}

TEST_F(QueueProcessTest, PostingFromAnotherProcessWithNobodyObservingEndsAtOnce) {
  ChildProcess peer(onContainer({CUEWRIGHT_QUEUE_PEER, "post", "1000"}, root.path()));
  ASSERT_TRUE(peer.started());
  EXPECT_EQ(peer.wait(), 0);
}

// A container that another user could have prepared is not used: the host
// queues nothing and says why once, however many messages it is sent.
TEST_F(QueueProcessTest, TheHostRefusesAContainerItCannotTrustAndSaysWhy) {
  fs::create_directory(root / "real");
  fs::create_directory_symlink(root / "real", root / "group");
  ProcessOptions options =
      onContainer({CUEWRIGHT_NATIVE_HOST, "chrome-extension://test/"}, root / "group");
  options.input = Stream::pipe;
  options.output = Stream::pipe;
  options.error = Stream::pipe;
  ChildProcess host(std::move(options));
  std::string input;
  for (int i = 0; i < 3; ++i) input += testing::framed(helloFrom("w", i).dump());
  const auto result = host.communicate(input);
  EXPECT_EQ(result.status, 0);
  const auto replies = testing::splitFrames(result.output).bodies;
  ASSERT_EQ(replies.size(), 3u);
  for (const auto& reply : replies) {
    EXPECT_EQ(json::parse(reply)->value("ok", true), false) << reply;
  }
  const std::string why = "no shared container: cannot use " + (root / "group").string() +
                          ": it is a symbolic link; use the folder it points to instead\n";
  EXPECT_EQ(result.error, why);
  EXPECT_TRUE(fs::is_empty(root / "real"));
}

// Each writer sends a command every 20 ms: together 800 a second, far more
// than pages send, yet within what one reader drains (also under the
// sanitizers; see bench-protocol for a drain's cost).
constexpr auto kWriterGap = 20ms;

// The writers of the stress test: browser ports through the native host, or
// processes calling the queue functions alone.
struct WriterCase {
  const char* name;
  bool throughHost;
  friend std::ostream& operator<<(std::ostream& out, const WriterCase& c) { return out << c.name; }
};

class QueueStressTest : public QueueProcessTest,
                        public ::testing::WithParamInterface<WriterCase> {};

// 16 writers at once, each sending 500 commands while the bridge drains:
// every accepted command is taken exactly once, whole, and each writer's
// commands come out in the order it sent them.
TEST_P(QueueStressTest, SixteenWritersAtOnceLoseNothingAndKeepEachWritersOrder) {
  constexpr int kWriters = 16;
  constexpr int kMessages = 500;
  Reader reader(container);
  ASSERT_TRUE(reader.observing());

  std::vector<std::unique_ptr<HostSession>> hosts;
  std::vector<std::unique_ptr<ChildProcess>> peers;
  for (int w = 0; w < kWriters; ++w) {
    const std::string writer = "w" + std::to_string(w);
    if (GetParam().throughHost) {
      hosts.push_back(std::make_unique<HostSession>(root.path(), writer, kMessages, kWriterGap));
    } else {
      peers.push_back(startPeer(root.path(), writer, kMessages, kWriterGap));
    }
  }
  // The commands accepted, once every writer is through.
  const auto acceptedOnceThrough = [&]() -> std::optional<int> {
    int accepted = 0;
    for (const auto& host : hosts) {
      if (host->answered() < kMessages) return std::nullopt;
      accepted += host->accepted();
    }
    for (const auto& peer : peers) {
      if (!peer->wait(0ms)) return std::nullopt;
      accepted += kMessages;
    }
    return accepted;
  };
  std::optional<int> accepted;
  ASSERT_TRUE(reader.drainUntil([&] {
    accepted = acceptedOnceThrough();
    return accepted && static_cast<int>(reader.taken.size()) >= *accepted;
  })) << "taken "
      << reader.taken.size() << ", accepted " << accepted.value_or(-1) << "; "
      << missingAndLeft(reader.taken, kMessages, root.path() / "CommandQueue");
  for (auto& host : hosts) {
    host->join();
    EXPECT_EQ(host->wait(), 0);
  }
  for (auto& peer : peers) EXPECT_EQ(peer->wait(), 0);

  EXPECT_EQ(accepted, kWriters * kMessages);
  EXPECT_EQ(static_cast<int>(reader.taken.size()), kWriters * kMessages);
  const auto byWriter = sequencesByWriter(reader.taken);
  ASSERT_EQ(byWriter.size(), static_cast<std::size_t>(kWriters));
  for (const auto& [writer, sequences] : byWriter) {
    ASSERT_EQ(sequences.size(), static_cast<std::size_t>(kMessages)) << writer;
    for (int i = 0; i < kMessages; ++i) ASSERT_EQ(sequences[i], i) << writer;
  }
  EXPECT_TRUE(fs::is_empty(root.path() / "CommandQueue"));
}

INSTANTIATE_TEST_SUITE_P(EveryWriter, QueueStressTest,
                         ::testing::Values(WriterCase{"NativeHosts", true},
                                           WriterCase{"QueuePeers", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Writers killed in the middle of writing leave no partial queue file: every
// visible file is complete whenever the reader looks, and each writer's taken
// commands have no gap. Half are native hosts; half are peers writing large
// commands flat out, so that many kills land inside a write.
TEST_F(QueueProcessTest, WritersKilledMidWriteNeverLeaveAPartialFile) {
  constexpr int kWriters = 8;
  constexpr int kRounds = 6;
  constexpr std::size_t kPadding = 32 * 1024;
  constexpr int kPerWriter = 40;  // more than they write before the kill
  Reader reader(container);
  ASSERT_TRUE(reader.observing());
  const fs::path queue = root.path() / "CommandQueue";

  // Each visible file is read once, whole, as soon as it is seen. The
  // commands hold a single object, so a cut-off one would not end in its only
  // closing brace; this check stays cheap enough not to slow the reader (a
  // file the reader deleted meanwhile reads as empty).
  int partial = 0;
  std::set<std::string> checked;
  const auto checkVisibleFiles = [&] {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(queue, ignored)) {
      const std::string name = entry.path().filename();
      if (name.front() == '.' || !checked.insert(name).second) continue;
      const auto content = readFile(entry.path());
      if (!content.empty() && (content.front() != '{' || content.back() != '}')) ++partial;
    }
  };

  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<HostSession>> hosts;
    std::vector<std::unique_ptr<ChildProcess>> peers;
    for (int w = 0; w < kWriters / 2; ++w) {
      const std::string id = "r" + std::to_string(round) + "w" + std::to_string(w);
      hosts.push_back(
          std::make_unique<HostSession>(root.path(), id + "h", kPerWriter, 0us, kPadding / 4));
      peers.push_back(startPeer(root.path(), id + "p", kPerWriter, 0us, kPadding));
    }
    // Single steps while they write flat out: once they are under way,
    // a little longer each round, then the kill.
    const std::size_t before = checked.size();
    const auto startLimit = std::chrono::steady_clock::now() + 20s;
    while (checked.size() < before + kWriters && std::chrono::steady_clock::now() < startLimit) {
      checkVisibleFiles();
      reader.step();
    }
    const auto until = std::chrono::steady_clock::now() + 5ms + 5ms * round;
    while (std::chrono::steady_clock::now() < until) {
      checkVisibleFiles();
      reader.step();
    }
    for (auto& peer : peers) peer->signal(SIGKILL);
    for (auto& host : hosts) host->kill();
    for (auto& host : hosts) host->join();
    for (auto& peer : peers) peer->wait();
    checkVisibleFiles();
    reader.drain();
  }

  EXPECT_EQ(partial, 0);
  EXPECT_FALSE(reader.taken.empty());
  for (const auto& [writer, sequences] : sequencesByWriter(reader.taken)) {
    for (std::size_t i = 0; i < sequences.size(); ++i) {
      ASSERT_EQ(sequences[i], static_cast<std::int64_t>(i))
          << writer << ": " << ::testing::PrintToString(sequences);
    }
  }
  // Temporaries left by kills that landed inside a write; the reader never saw them.
  int leftovers = 0;
  for (const auto& entry : fs::directory_iterator(queue)) {
    if (entry.path().filename().string().front() == '.') ++leftovers;
  }
  RecordProperty("killedInsideAWrite", leftovers);
  std::printf("kills inside a write: %d of %d\n", leftovers, kWriters * kRounds);
}

}  // namespace
}  // namespace cuewright
