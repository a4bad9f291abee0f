// End to end with Ardour itself (headless, through ardour7-lua) on a real
// JACK server: its MTC output and MMC input connected to the headless
// bridge, the page records from a timecode, leaves record and stops, and
// Ardour's own transport is read back between the steps.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include "EndToEndSupport.h"
#include "JackTestSupport.h"

namespace cuewright::testing {
namespace {

constexpr const char* kLua = "ardour7-lua";
constexpr const char* kBridgeIn = "Cuewright Dave Rudira:Cuewright Sync In (PT \u2192 CW)";
constexpr const char* kBridgeOut = "Cuewright Dave Rudira:Cuewright Sync Out (CW \u2192 PT)";
constexpr const char* kRecordAt = "01:00:00:00";
// Ardour's record_status(): Disabled, Enabled, Recording.
constexpr int kRecordDisabled = 0;
constexpr int kRecording = 2;

// Loads the session at 25 fps with MMC obeyed and MTC sent, then runs each
// line of stdin as a Lua expression and answers "=" and its value.
constexpr const char* kDriver = R"lua(
AudioEngine:set_backend("JACK", "ardour", "")
ARDOUR.config():set_mmc_control(true)
ARDOUR.config():set_send_mtc(true)
local s = load_session(arg[1], arg[2])
if not s then print("!failed") os.exit(1) end
s:cfg():set_timecode_format(Timecode.TimecodeFormat.TC25)
print("!ready")
io.stdout:flush()
for line in io.lines() do
  local chunk = load("return " .. line)
  local ok, value = false, "no chunk"
  if chunk then ok, value = pcall(chunk) end
  print((ok and "=" or "!") .. tostring(value))
  io.stdout:flush()
end
close_session()
)lua";

std::optional<std::filesystem::path> onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const auto candidate = std::filesystem::path(folder) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// A child's piped output, split into lines as it comes.
class PipeLines {
 public:
  explicit PipeLines(int fd) : fd_(fd) {}

  // Every line so far; waits up to the bound for more when none is there.
  const std::vector<std::string>& read(std::chrono::milliseconds bound = 0ms) {
    pollfd readable{.fd = fd_, .events = POLLIN, .revents = 0};
    auto wait = static_cast<int>(bound.count());
    while (::poll(&readable, 1, wait) > 0 && (readable.revents & (POLLIN | POLLHUP))) {
      char chunk[4096];
      const auto got = ::read(fd_, chunk, sizeof chunk);
      if (got <= 0) break;
      partial_.append(chunk, static_cast<std::size_t>(got));
      wait = 0;
    }
    for (auto end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n')) {
      lines_.push_back(partial_.substr(0, end));
      partial_.erase(0, end + 1);
    }
    return lines_;
  }

 private:
  int fd_;
  std::string partial_;
  std::vector<std::string> lines_;
};

// A headless status line without its "2026-11-01 14:03:07.125 " timestamp.
std::string withoutTimestamp(const std::string& line) {
  constexpr std::size_t kTimestamp = 24;
  return line.size() > kTimestamp ? line.substr(kTimestamp) : line;
}

// Ardour headless with a fresh session, asked questions in Lua through a pipe.
class HeadlessArdour {
 public:
  explicit HeadlessArdour(const std::filesystem::path& folder) {
    const auto session = folder / "session";
    // Ardour's own configuration (recent sessions, plugin caches) stays in the folder.
    const Environment own = {{"XDG_CONFIG_HOME", (folder / "config").string()},
                             {"XDG_CACHE_HOME", (folder / "cache").string()}};
    const auto made = runTool({"ardour7-new_empty_session", session.string(), "e2e"}, own);
    if (made.status != 0) return;
    std::ofstream(folder / "driver.lua") << kDriver;
    ProcessOptions options{
        .arguments = {kLua, (folder / "driver.lua").string(), session.string(), "e2e"}};
    for (const auto& [name, value] : own) options.set(name, value);
    options.input = Stream::pipe;
    options.output = Stream::pipe;
    options.error = Stream::null;
    process_ = std::make_unique<ChildProcess>(options);
    output_ = std::make_unique<PipeLines>(process_->output());
    ready_ = nextLineStartingWith("!ready", 30s).has_value();
  }
  ~HeadlessArdour() {
    if (!process_) return;
    process_->closeInput();  // the driver closes the session at end of input
    if (!process_->wait(10s)) process_->terminate(5s);
  }

  bool ready() const { return ready_; }

  // The value of a Lua expression, as tostring() gives it.
  std::optional<std::string> ask(const std::string& expression) {
    const std::string line = expression + "\n";
    if (!writeFully(process_->input(), line.data(), line.size())) return std::nullopt;
    const auto answer = nextLineStartingWith("=", 10s);
    if (!answer) return std::nullopt;
    return answer->substr(1);
  }
  std::optional<long long> number(const std::string& expression) {
    const auto value = ask(expression);
    if (!value) return std::nullopt;
    try {
      return std::stoll(*value);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  bool rolling() { return ask("Session:transport_rolling()") == "true"; }
  std::optional<long long> recordStatus() { return number("Session:record_status()"); }

  // Polls until `done` holds, within the bound.
  bool becomes(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
    const auto limit = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < limit) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  // Lines Ardour prints on its own are passed over.
  std::optional<std::string> nextLineStartingWith(std::string_view prefix,
                                                  std::chrono::milliseconds bound) {
    const auto limit = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const auto& lines = output_->read();
      while (taken_ < lines.size()) {
        const std::string& line = lines[taken_++];
        if (line.starts_with(prefix)) return line;
        if (line.starts_with("!")) return std::nullopt;  // a failed load or expression
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          limit - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      output_->read(std::min<std::chrono::milliseconds>(left, 100ms));
    }
  }

  std::unique_ptr<ChildProcess> process_;
  std::unique_ptr<PipeLines> output_;
  std::size_t taken_ = 0;
  bool ready_ = false;
};

class ArdourEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!onPath(kLua)) GTEST_SKIP() << kLua << " is not installed (Debian's ardour package)";
    REQUIRE_JACK_SERVER();
    bridge = startBridge(container.path(), {"--midi", "jack"});
    status = std::make_unique<PipeLines>(bridge->error());
    page = std::make_unique<Page>(container.path());
    ASSERT_TRUE(page->waitFor([](const BridgeEvent& e) {
      return e.type == "status" && e.connected == true;
    })) << "the bridge has no JACK ports";
  }
  void TearDown() override {
    ardour.reset();
    if (bridge) {
      bridge->signal(SIGTERM);
      EXPECT_EQ(bridge->wait(), 0);
    }
  }

  // Ardour's MTC out to the bridge, the bridge's output to its MMC in.
  bool connectArdour() {
    const auto connect = [](const char* from, const char* to) {
      runTool({"jack_connect", from, to}, {});
    };
    return waitUntil([&] {
      connect("ardour:MTC out", kBridgeIn);
      connect(kBridgeOut, "ardour:MMC in");
      return simulatorConnected({}, "ardour");
    });
  }

  // The page's command, sent again while Ardour does not show `done` within
  // kResendInterval (a late cycle can drop MIDI); the last answer of the
  // kind, with whether Ardour got there.
  struct Step {
    std::optional<BridgeEvent> answer;
    bool reached = false;
  };
  Step drive(const std::string& action, const std::string& answerType,
             const std::function<bool()>& done) {
    Step step;
    for (int attempt = 0; attempt < 4 && !step.reached; ++attempt) {
      const auto requestId = page->transport(action, kRecordAt);
      if (!requestId) return step;
      step.answer = page->waitFor([&](const BridgeEvent& e) {
        return e.type == answerType && e.requestId == requestId && e.phase != "received" &&
               e.phase != "locate-sent";
      });
      if (!step.answer) return step;
      step.reached = ardour->becomes(done, kResendInterval);
    }
    return step;
  }

  TemporaryDirectory container;
  TemporaryDirectory ardourFolder{"cuewright-ardour"};
  std::unique_ptr<ChildProcess> bridge;
  std::unique_ptr<PipeLines> status;
  std::unique_ptr<Page> page;
  std::unique_ptr<HeadlessArdour> ardour;
};

TEST_F(ArdourEndToEnd, RecordsFromATimecodeLeavesRecordAndStops) {
  ardour = std::make_unique<HeadlessArdour>(ardourFolder.path());
  ASSERT_TRUE(ardour->ready()) << "Ardour did not load its session";
  ASSERT_TRUE(connectArdour()) << "Ardour's ports never connected to the bridge";
  const auto saidSoFar = [&] {
    std::string said;
    for (const auto& line : status->read()) said += line + "\n";
    return said;
  };
  ASSERT_TRUE(waitUntil([&] { return saidSoFar().find("Ardour") != std::string::npos; }))
      << "the headless status never names Ardour (a process named Pro Tools comes first: "
         "tools/jack-test.sh gives the test a process list of its own):\n"
      << saidSoFar();

  const auto configured = page->configure("cuewright-master", CWTimebase::fps25);
  ASSERT_TRUE(configured && configured->ok == true);
  const auto rate = ardour->number("Session:nominal_sample_rate()");
  ASSERT_TRUE(rate && *rate > 0);
  const long long recordAtSample = 3600LL * *rate;

  // Record from 01:00:00:00: Ardour locates there, rolls and records.
  const auto started = drive("record-start", "record-result", [&] {
    return ardour->rolling() && ardour->recordStatus() == kRecording;
  });
  ASSERT_TRUE(started.answer) << "no record-result";
  EXPECT_EQ(started.answer->ok, true) << started.answer->message.value_or("");
  EXPECT_EQ(started.answer->phase, "complete");
  EXPECT_NE(started.answer->message.value_or("").find("Ardour"), std::string::npos)
      << started.answer->message.value_or("");
  ASSERT_TRUE(started.reached) << "Ardour is not recording";
  const auto position = ardour->number("Session:transport_sample()");
  ASSERT_TRUE(position);
  EXPECT_GE(*position, recordAtSample);
  EXPECT_LT(*position, recordAtSample + 60LL * *rate) << "not located at " << kRecordAt;

  // Record-stop: Ardour leaves record and keeps rolling.
  const auto left = drive("record-stop", "record-result",
                          [&] { return ardour->recordStatus() == kRecordDisabled; });
  ASSERT_TRUE(left.answer) << "no record-result";
  EXPECT_EQ(left.answer->ok, true) << left.answer->message.value_or("");
  EXPECT_EQ(left.answer->phase, "complete");
  ASSERT_TRUE(left.reached) << "Ardour is still recording";
  EXPECT_TRUE(ardour->rolling()) << "leaving record stopped the transport";

  // Stop: it stops.
  const auto stopped = drive("stop", "command-result", [&] { return !ardour->rolling(); });
  ASSERT_TRUE(stopped.answer);
  EXPECT_EQ(stopped.answer->ok, true) << stopped.answer->message.value_or("");
  ASSERT_TRUE(stopped.reached) << "Ardour still rolls";
  EXPECT_EQ(ardour->recordStatus(), kRecordDisabled);

  // Through a few heartbeats with nothing changing: each kind of line
  // ("status: ", "clock: ", …) only ever says something new.
  int heartbeats = 0;
  ASSERT_TRUE(
      page->waitFor([&](const BridgeEvent& e) { return e.type == "status" && ++heartbeats == 4; }));
  std::map<std::string, std::string> lastSaid;
  for (const auto& line : status->read()) {
    const std::string text = withoutTimestamp(line);
    const std::string kind = text.substr(0, text.find(": "));
    EXPECT_NE(lastSaid[kind], text) << "repeated: " << line;
    lastSaid[kind] = text;
  }
}

}  // namespace
}  // namespace cuewright::testing
