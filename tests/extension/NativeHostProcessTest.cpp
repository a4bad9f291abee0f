// Runs the real cuewright-native-host executable the way a browser does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "FrameHeader.h"
#include "TemporaryDirectory.h"
#include "extension/NativeHost.h"
#include "extension/NativeMessageFraming.h"
#include "support/Json.h"

namespace cuewright {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::ChildProcess;
using testing::framed;
using testing::frameHeader;
using testing::ProcessOptions;
using testing::Stream;

const std::string kInvalid = "Invalid native message.";
const std::string kQueued = "";  // a reply without an error

std::string hello(const std::string& requestId, const std::string& extra = "") {
  return R"({"type":"hello","protocolVersion":2,"clientId":"c1","requestId":")" + requestId + "\"" +
         extra + "}";
}

// The replies' "error" texts in order, "" for a reply without one; fails the
// test when the output holds anything besides whole JSON frames.
std::vector<std::string> replyErrors(const std::string& output) {
  const auto split = testing::splitFrames(output);
  EXPECT_EQ(split.consumed, output.size()) << "stdout holds something besides whole frames";
  std::vector<std::string> errors;
  for (const auto& body : split.bodies) {
    const auto reply = json::parse(body);
    EXPECT_TRUE(reply && reply->is_object()) << body;
    errors.push_back(reply ? reply->value("error", "") : "<not JSON>");
  }
  return errors;
}

std::vector<Json> replies(const std::string& output) {
  std::vector<Json> out;
  for (const auto& body : testing::splitFrames(output).bodies) out.push_back(Json::parse(body));
  return out;
}

class NativeHostProcess : public ::testing::Test {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

  // The host with every stream piped and, unless told otherwise, a
  // container of its own ("": no container).
  ProcessOptions hostOptions(std::vector<std::string> browserArguments =
                                 {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"},
                             std::optional<std::string> container = std::nullopt) const {
    ProcessOptions options;
    options.arguments = {CUEWRIGHT_NATIVE_HOST_PATH};
    options.arguments.insert(options.arguments.end(), browserArguments.begin(),
                             browserArguments.end());
    options.set("CUEWRIGHT_GROUP_CONTAINER", container.value_or(container_.path().string()));
    options.input = options.output = options.error = Stream::pipe;
    return options;
  }

  testing::Communication run(const std::string& input, ProcessOptions options) {
    ChildProcess host(std::move(options));
    EXPECT_TRUE(host.started());
    return host.communicate(input);
  }
  testing::Communication run(const std::string& input) { return run(input, hostOptions()); }

  std::vector<std::string> queueFiles() const {
    std::vector<std::string> contents;
    const fs::path dir = container_ / "CommandQueue";
    if (!fs::exists(dir)) return contents;
    for (const auto& entry : fs::directory_iterator(dir)) {
      std::ifstream file(entry.path(), std::ios::binary);
      contents.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    return contents;
  }

  testing::TemporaryDirectory container_{"cuewright-native-host"};
};

TEST_F(NativeHostProcess, OneShotMessageIsQueuedAnsweredAndTheHostExitsCleanly) {
  const auto result = run(framed(hello("r1", R"(,"futureKey":[1,{"a":null}])")));
  ASSERT_EQ(result.status, 0) << result.error;
  const auto answers = replies(result.output);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["ok"], true);
  EXPECT_EQ(answers[0]["phase"], "queued");
  EXPECT_EQ(answers[0]["requestId"], "r1");
  const auto files = queueFiles();
  ASSERT_EQ(files.size(), 1u);
  const auto stored = json::parse(files[0]);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at("futureKey"), Json::parse(R"([1,{"a":null}])"));
}

TEST_F(NativeHostProcess, WithoutContainerAValidMessageIsRejectedByTheQueue) {
  const auto result = run(framed(hello("r1")), hostOptions({}, ""));
  ASSERT_EQ(result.status, 0) << result.error;
  const auto answers = replies(result.output);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["ok"], false);
  EXPECT_EQ(answers[0]["phase"], "rejected");
  EXPECT_EQ(answers[0]["error"],
            "Could not write the App Group command queue. Check both targets' App Group "
            "entitlement.");
}

mode_t permissionBits(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A container chosen by mistake (a shared folder such as /) or a queue open
// to the group: no container, said on stderr with what to do, and nothing
// there changed or written.
TEST_F(NativeHostProcess, AContainerOrQueueOpenToOthersIsRefusedAndLeftAsItWas) {
  const fs::path shared = container_ / "shared";
  const fs::path queue = container_ / "private" / "CommandQueue";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 0755);
  fs::create_directories(queue);
  ::chmod(queue.parent_path().c_str(), 0700);
  ::chmod(queue.c_str(), 0770);
  const struct {
    fs::path container;
    fs::path refused;
    mode_t mode;
    const char* modeText;
  } cases[] = {{shared, shared, 0755, "0755"}, {queue.parent_path(), queue, 0770, "0770"}};
  for (const auto& c : cases) {
    const auto result = run(framed(hello("r1")), hostOptions({}, c.container.string()));
    ASSERT_EQ(result.status, 0) << result.error;
    const auto answers = replies(result.output);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["phase"], "rejected");
    EXPECT_EQ(answers[0]["error"],
              "Could not write the App Group command queue. Check both targets' App Group "
              "entitlement.");
    const std::string complaint = "cannot use " + c.refused.string() +
                                  ": group or others have access to it (mode " + c.modeText +
                                  "); make it private with chmod 700 " + c.refused.string();
    EXPECT_NE(result.error.find(complaint), std::string::npos) << result.error;
    EXPECT_EQ(permissionBits(c.refused), c.mode);
  }
  EXPECT_TRUE(fs::is_empty(shared)) << "no queue made in a folder that is not ours alone";
  EXPECT_TRUE(fs::is_empty(queue));
}

// Whether `unshare` can give a child a mount namespace here (as root, or
// through a user namespace).
std::vector<std::string> mountNamespaceLauncher() {
  for (std::vector<std::string> launcher :
       {std::vector<std::string>{"unshare", "--mount", "--propagation", "private"},
        std::vector<std::string>{"unshare", "--user", "--map-root-user", "--mount", "--propagation",
                                 "private"}}) {
    auto probe = launcher;
    probe.push_back("true");
    ProcessOptions options;
    options.arguments = probe;
    options.error = Stream::null;
    ChildProcess child(std::move(options));
    if (child.started() && child.wait() == 0) return launcher;
  }
  return {};
}

// A queue folder on a full or a read-only file system (a small tmpfs in a
// mount namespace of the host's own): the page hears which folder and why.
TEST_F(NativeHostProcess, AFullOrReadOnlyQueueIsReportedWithTheFolderAndTheReason) {
  const auto launcher = mountNamespaceLauncher();
  if (launcher.empty()) GTEST_SKIP() << "no mount namespace here for a small file system";
  const fs::path small = container_ / "small";
  fs::create_directory(small);
  // $1 the container, $2 full or read-only, $3 the host.
  const std::string script =
      "mount -t tmpfs -o size=64k,mode=0700 tmpfs \"$1\" && mkdir -m 0700 \"$1/CommandQueue\" &&"
      " case $2 in full) dd if=/dev/zero of=\"$1/filler\" bs=4k 2>/dev/null;"
      " [ -s \"$1/filler\" ];; read-only) mount -o remount,ro \"$1\";; esac &&"
      " exec \"$3\" chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
  const std::string folder = (small / "CommandQueue").string();
  const struct {
    const char* how;
    std::string error;
  } cases[] = {
      {"full", "Could not write the command queue in " + folder + ": No space left on device."},
      {"read-only", "Could not write the command queue in " + folder + ": Read-only file system."},
  };
  for (const auto& c : cases) {
    auto options = hostOptions({}, small.string());
    options.arguments = launcher;
    const std::vector<std::string> shell = {
        "sh", "-c", script, "sh", small.string(), c.how, CUEWRIGHT_NATIVE_HOST_PATH};
    options.arguments.insert(options.arguments.end(), shell.begin(), shell.end());
    const auto result = run(framed(hello("r1")), std::move(options));
    ASSERT_EQ(result.status, 0) << c.how << ": " << result.error;
    const auto answers = replies(result.output);
    ASSERT_EQ(answers.size(), 1u) << c.how;
    EXPECT_EQ(answers[0]["ok"], false);
    EXPECT_EQ(answers[0]["phase"], "rejected");
    EXPECT_EQ(answers[0]["error"], c.error);
  }
}

TEST_F(NativeHostProcess, LongLivedPortGetsOneReplyPerMessageInOrder) {
  std::string input;
  for (int i = 0; i < 100; ++i)
    input += framed(i % 10 == 3 ? "{bad" : hello("r" + std::to_string(i)));
  const auto result = run(input);
  ASSERT_EQ(result.status, 0) << result.error;
  const auto answers = replies(result.output);
  ASSERT_EQ(answers.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    if (i % 10 == 3) {
      EXPECT_EQ(answers[i]["error"], kInvalid);
    } else {
      EXPECT_EQ(answers[i]["requestId"], "r" + std::to_string(i));
    }
  }
  EXPECT_EQ(queueFiles().size(), 90u);
}

struct FaultCase {
  std::string name;
  std::string input;
  bool keepStdinOpen;
  bool exitsCleanly;
  std::vector<std::string> errors;  // kQueued for a queued reply
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

class NativeHostFraming : public NativeHostProcess,
                          public ::testing::WithParamInterface<FaultCase> {};

TEST_P(NativeHostFraming, EndsAsTheContractSays) {
  ChildProcess host(hostOptions());
  ASSERT_TRUE(host.started());
  const auto result =
      host.communicate(GetParam().input, testing::kWaitBound, GetParam().keepStdinOpen);
  ASSERT_FALSE(result.timedOut) << "host hung";
  ASSERT_TRUE(result.status.has_value());
  ASSERT_LT(*result.status, 128) << "host died of a signal: " << result.error;
  EXPECT_EQ(*result.status == 0, GetParam().exitsCleanly) << *result.status;
  EXPECT_EQ(replyErrors(result.output), GetParam().errors);
  const auto queued = std::count(GetParam().errors.begin(), GetParam().errors.end(), kQueued);
  EXPECT_EQ(queueFiles().size(), static_cast<std::size_t>(queued));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NativeHostFraming,
    ::testing::Values(
        FaultCase{"stdin closed at once", "", false, true, {}},
        FaultCase{"truncated header", framed(hello("r")).substr(0, 3), false, false, {kInvalid}},
        FaultCase{"truncated body", framed(hello("r")).substr(0, 20), false, false, {kInvalid}},
        FaultCase{"length 0", framed(""), false, true, {kInvalid}},
        FaultCase{"invalid JSON then a valid message",
                  framed("{\"type\":") + framed(hello("r")),
                  false,
                  true,
                  {kInvalid, kQueued}},
        FaultCase{"over 1 MiB cut short while it is dropped",
                  frameHeader(kMaxKeptMessage + 1) + std::string(100000, ' '),
                  false,
                  false,
                  {kInvalid}},
        // stdin stays open: the host must not wait for the announced body.
        FaultCase{"length 0xFFFFFFFF", frameHeader(0xFFFFFFFFu), true, false, {kInvalid}},
        FaultCase{"just over 64 MiB after a message",
                  framed(hello("r")) + frameHeader(kMaxIncomingMessage + 1) + "{}",
                  true,
                  false,
                  {kQueued, kInvalid}}),
    [](const auto& info) { return std::to_string(info.index); });

TEST_F(NativeHostProcess, RefusingAHugeAnnouncedLengthAllocatesNothingOfIt) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit does not combine with the address sanitizer";
#endif
  auto options = hostOptions();
  options.addressSpaceLimit = 512u * 1024 * 1024;
  ChildProcess host(std::move(options));
  const auto result = host.communicate(frameHeader(0xFFFFFFFFu), testing::kWaitBound, true);
  ASSERT_TRUE(result.status.has_value()) << result.error;
  EXPECT_NE(*result.status, 0);
  EXPECT_EQ(replyErrors(result.output), std::vector<std::string>{kInvalid});
}

// --- Peak memory -----------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
#define CUEWRIGHT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CUEWRIGHT_ASAN 1
#endif
#endif

// A plain build of the host peaks near 3 MiB on a small message and near
// 8 MiB on the largest message it handles; building the tree of 1 MiB of
// tiny values took 36 MiB, and of 64 MiB, 2 GiB. The address sanitizer keeps
// freed blocks in quarantine and adds shadow memory: there the figures are
// about 21, 44 and 74 MiB, hence its own bound.
#ifdef CUEWRIGHT_ASAN
constexpr long kPeakBoundKiB = 64 * 1024;
#else
constexpr long kPeakBoundKiB = 16 * 1024;
#endif

// The resident-set high-water mark of a running process. Read from /proc
// while the host waits for input: wait4's ru_maxrss would also count what
// the test process held when it spawned the host.
std::optional<long> peakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::regex line(R"(^VmHWM:\s+(\d+) kB)");
  for (std::string text; std::getline(status, text);) {
    std::smatch match;
    if (std::regex_search(text, match, line)) return std::stol(match[1]);
  }
  return std::nullopt;
}

// `[{},{},...]` with `count` (at least one) empty objects.
std::string emptyObjects(std::size_t count) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) text += "{},";
  text.back() = ']';
  return text;
}

// As many empty objects as fit in `size` bytes, padded with spaces to it.
std::string tinyValues(std::size_t size) {
  std::string text = emptyObjects((size - 1) / 3);
  text.resize(size, ' ');
  return text;
}

// A hello whose unknown key "x" holds `value`, padded to exactly `size` bytes
// by a string in a second unknown key. Its values: the object, its four
// fields, "pad" and those of `value`.
constexpr std::size_t kValuesBesideX = 6;
std::string helloOfSize(std::size_t size, const std::string& value) {
  const std::string head = hello("big", ",\"x\":" + value + ",\"pad\":\"");
  const std::string tail = "\"}";
  // hello() closed the object after the opening quote; reopen the string.
  const std::string open = head.substr(0, head.size() - 1);
  return open + std::string(size - open.size() - tail.size(), 'p') + tail;
}

struct MemoryCase {
  std::string name;
  std::function<std::string()> body;  // built when the case runs
  std::string error;                  // kQueued when it is queued
};

void PrintTo(const MemoryCase& c, std::ostream* os) {
  *os << c.name;
}

class NativeHostMemory : public NativeHostProcess,
                         public ::testing::WithParamInterface<MemoryCase> {};

// The message, then a normal one: both answered, the host's peak measured
// while it waits for more, and then a clean exit.
TEST_P(NativeHostMemory, StaysWithinAFewMiBAndServesTheNextMessage) {
  const std::string body = GetParam().body();
  const std::string input = framed(body) + framed(hello("after"));
  ChildProcess host(hostOptions());
  ASSERT_TRUE(host.started());
  std::optional<long> peak;
  const auto result =
      host.communicate(input, testing::kWaitBound, true, [&](const std::string& output) {
        if (peak || testing::splitFrames(output).bodies.size() < 2) return;
        peak = peakResidentKiB(host.pid());
        host.closeInput();
      });
  ASSERT_FALSE(result.timedOut) << "host hung";
  EXPECT_EQ(result.status, 0) << result.error;
  EXPECT_EQ(replyErrors(result.output), (std::vector<std::string>{GetParam().error, kQueued}));
  EXPECT_EQ(queueFiles().size(), GetParam().error == kQueued ? 2u : 1u);
  ASSERT_TRUE(peak.has_value()) << "no peak read while the host ran";
  EXPECT_LE(*peak, kPeakBoundKiB) << body.size() << "-byte message";
  std::cerr << "[ peak     ] " << GetParam().name << ": " << *peak << " KiB\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NativeHostMemory,
    ::testing::Values(
        MemoryCase{"small message", [] { return hello("small"); }, kQueued},
        MemoryCase{"64 MiB of tiny values", [] { return tinyValues(kMaxIncomingMessage); },
                   kInvalid},
        MemoryCase{"1 MiB and 1 byte of tiny values",
                   [] { return tinyValues(kMaxKeptMessage + 1); }, kInvalid},
        MemoryCase{"1 MiB of tiny values", [] { return tinyValues(kMaxKeptMessage); }, kInvalid},
        MemoryCase{"a command of 1 MiB with tiny values in an unknown key",
                   [] { return helloOfSize(kMaxKeptMessage, tinyValues(kMaxKeptMessage / 2)); },
                   kInvalid},
        MemoryCase{"1 MiB of nesting",
                   [] {
                     return std::string(kMaxKeptMessage / 2, '[') +
                            std::string(kMaxKeptMessage / 2, ']');
                   },
                   kInvalid},
        MemoryCase{"a command of 1 MiB with the most values allowed",
                   [] {
                     return helloOfSize(kMaxKeptMessage,
                                        emptyObjects(kMaxMessageValues - kValuesBesideX - 1));
                   },
                   kQueued},
        MemoryCase{"a command of 1 MiB, mostly one string",
                   [] { return helloOfSize(kMaxKeptMessage, "0"); }, kQueued}),
    [](const auto& info) { return std::to_string(info.index); });

// --- Session ends and arguments ---------------------------------------------

TEST_F(NativeHostProcess, ClosedStdoutEndsTheHostWithoutASignal) {
  ChildProcess host(hostOptions());
  host.closeOutput();
  const auto result = host.communicate(framed(hello("r1")) + framed(hello("r2")));
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.status, 0) << result.error;
}

TEST_F(NativeHostProcess, StopRequestEndsAWaitingHostCleanly) {
  for (const int stopSignal : {SIGTERM, SIGINT}) {
    ChildProcess host(hostOptions());
    const auto result = host.communicate(framed(hello("r1")), testing::kWaitBound, true,
                                         [&](const std::string&) { host.signal(stopSignal); });
    ASSERT_FALSE(result.timedOut) << "host ignored signal " << stopSignal;
    EXPECT_EQ(result.status, 0) << result.error;
    EXPECT_EQ(replies(result.output).size(), 1u);
  }
}

TEST_F(NativeHostProcess, IgnoresTheArgumentsBrowsersPass) {
  const std::vector<std::vector<std::string>> browsers = {
      {},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/", "--parent-window=0"},
      {"/usr/lib/mozilla/native-messaging-hosts/com.cuewright.syncbridge.json",
       "cuewright@example.com"},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/", "--parent-window", "0"},
  };
  for (const auto& arguments : browsers) {
    const auto result = run(framed(hello("r1")), hostOptions(arguments));
    EXPECT_EQ(result.status, 0) << result.error;
    const auto answers = replies(result.output);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["phase"], "queued");
  }
}

TEST_F(NativeHostProcess, AnswersHelpAndVersionWhenAlone) {
  auto result = run("", hostOptions({"--version"}));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "cuewright-native-host 1.0.0\n");
  result = run("", hostOptions({"--help"}));
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.output.find("Usage:"), std::string::npos);
}

}  // namespace
}  // namespace cuewright
