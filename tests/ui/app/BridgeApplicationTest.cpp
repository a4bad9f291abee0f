// cuewright-sync-bridge as a user starts it: the window on a display, the
// demonstration's clock reaching the browser, and an installed tree that
// runs from its prefix.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "BridgeProcessSupport.h"
#include "config/BuildConfig.h"

namespace cuewright::testing {
namespace {

using ::testing::HasSubstr;

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads stderr lines as they come, keeping all of them.
class ErrorLines {
 public:
  explicit ErrorLines(ChildProcess& process) : process_(process) {}
  bool waitFor(std::string_view text, std::chrono::milliseconds bound = kWaitBound) {
    return waitUntil(
        [&] {
          pump();
          return seen_.find(text) != std::string::npos;
        },
        bound);
  }
  const std::string& seen() const { return seen_; }

 private:
  void pump() {
    char buffer[4096];
    for (;;) {
      pollfd fd{process_.error(), POLLIN, 0};
      if (::poll(&fd, 1, 0) <= 0) return;
      const ssize_t n = ::read(process_.error(), buffer, sizeof buffer);
      if (n <= 0) return;
      seen_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ChildProcess& process_;
  std::string seen_;
};

// A private X server on a display number it picks itself.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    process_ = std::make_unique<ChildProcess>(ProcessOptions{
        .arguments = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"},
        .input = Stream::null,
        .output = Stream::pipe,
        .error = Stream::null});
    std::string number;
    char c = 0;
    // The server writes its number once it accepts connections.
    while (readFully(process_->output(), &c, 1, kWaitBound) && c != '\n') number += c;
    if (!number.empty()) name_ = ":" + number;
  }
  ~VirtualDisplay() { process_->terminate(); }
  const std::string& name() const { return name_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string name_;
};

bool onPath(const char* program) {
  const std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// The top-level windows of the display, by name.
std::string windowsOn(const std::string& display) {
  ChildProcess list({.arguments = {"xwininfo", "-root", "-tree", "-display", display},
                     .input = Stream::null,
                     .output = Stream::pipe,
                     .error = Stream::null});
  return list.communicate("").output;
}

// The WM_CLASS and the start of the icon of the top-level window by that name.
std::string windowProperties(const std::string& display, const std::string& name) {
  const std::string tree = windowsOn(display);
  const auto at = tree.find("\"" + name + "\"");
  if (at == std::string::npos) return {};
  const auto start = tree.rfind("0x", at);
  const std::string id = tree.substr(start, tree.find(' ', start) - start);
  std::string properties;
  // The icon's pixels are many: its first few bytes tell that it is there.
  for (const auto& property :
       std::vector<std::vector<std::string>>{{"WM_CLASS"}, {"-len", "16", "_NET_WM_ICON"}}) {
    ProcessOptions options{.arguments = {"xprop", "-display", display, "-id", id, "-notype"},
                           .input = Stream::null,
                           .output = Stream::pipe,
                           .error = Stream::null};
    options.arguments.insert(options.arguments.end(), property.begin(), property.end());
    ChildProcess xprop(options);
    properties += xprop.communicate("").output;
  }
  return properties;
}

// A key's value in the desktop entry's template.
std::string desktopEntryValue(const std::string& key) {
  std::ifstream entry(CUEWRIGHT_DESKTOP_TEMPLATE);
  std::string line;
  while (std::getline(entry, line)) {
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return {};
}

TEST(BridgeApplication, ShowsItsWindowOnADisplay) {
  if (!onPath("Xvfb") || !onPath("xwininfo")) GTEST_SKIP() << "Xvfb or xwininfo is missing";
  TemporaryDirectory container("cuewright-window");
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty());

  auto options = onContainer({CUEWRIGHT_SYNC_BRIDGE, "--midi", "loopback"}, container.path());
  options.set("DISPLAY", display.name()).unset("QT_QPA_PLATFORM").unset("WAYLAND_DISPLAY");
  options.set("XDG_RUNTIME_DIR", container.path().string());
  options.error = Stream::pipe;
  options.output = Stream::null;
  ChildProcess bridge(options);
  ErrorLines lines(bridge);
  ASSERT_TRUE(lines.waitFor(", window")) << lines.seen();
  // Asked a few times a second: each look is a process of its own.
  auto nextLook = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitUntil([&] {
    if (std::chrono::steady_clock::now() < nextLook) return false;
    nextLook += std::chrono::milliseconds(100);
    return windowsOn(display.name()).find("\"Cuewright Dave Rudira\"") != std::string::npos;
  })) << windowsOn(display.name());

  // A desktop ties the window to its launcher by WM_CLASS and shows its icon.
  if (onPath("xprop")) {
    const std::string properties = windowProperties(display.name(), "Cuewright Dave Rudira");
    EXPECT_THAT(properties, HasSubstr("WM_CLASS = \"cuewright-sync-bridge\", \"" +
                                      desktopEntryValue("StartupWMClass") + "\""));
    EXPECT_THAT(properties, HasSubstr("_NET_WM_ICON = "));
  }

  EXPECT_EQ(bridge.terminate(), 0);
  EXPECT_THAT(lines.seen(), ::testing::Not(HasSubstr("no display")));
}

// The workstation's stand-in on the display, under the workstation's process
// name, and the lines it prints (the keys its windows receive).
class WorkstationStandIn {
 public:
  WorkstationStandIn(const std::filesystem::path& folder, const std::string& display,
                     std::vector<std::string> options = {}) {
    const auto name = folder / "Pro Tools";
    std::filesystem::create_symlink(CUEWRIGHT_X_KEY_PEER, name);
    options.insert(options.begin(), name.string());
    ProcessOptions peer{.arguments = std::move(options)};
    peer.set("DISPLAY", display);
    peer.input = Stream::null;
    peer.output = Stream::pipe;
    peer.error = Stream::null;
    process_ = std::make_unique<ChildProcess>(peer);
  }
  ~WorkstationStandIn() { process_->terminate(); }

  bool says(std::string_view line) {
    return waitUntil([&] {
      char buffer[256];
      pollfd fd{process_->output(), POLLIN, 0};
      while (::poll(&fd, 1, 0) > 0) {
        const ssize_t n = ::read(process_->output(), buffer, sizeof buffer);
        if (n <= 0) break;
        lines_.append(buffer, static_cast<std::size_t>(n));
      }
      return lines_.find(line) != std::string::npos;
    });
  }
  const std::string& lines() const { return lines_; }

  // The bridge takes the first process of the name. In the process namespace
  // of the test's launcher the stand-in is alone at once; where the
  // namespaces are refused, another test's workstation simulator may run
  // beside it for a while.
  static bool aloneUnderItsName() {
    const auto workstations = [] {
      int count = 0;
      std::error_code error;
      for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
           it.increment(error)) {
        std::ifstream comm(it->path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "Pro Tools") ++count;
      }
      return count;
    };
    return waitUntil([&] { return workstations() == 1; }, std::chrono::minutes(2));
  }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string lines_;
};

// The phases of the results for one request, in order, until `last`.
std::vector<std::string> phasesUntil(Relay& relay, const std::string& requestId,
                                     const std::string& last) {
  std::vector<std::string> phases;
  waitUntil([&] {
    const auto result = relay.nextOf("command-result");
    if (!result) return true;
    if (result->requestId == requestId) phases.push_back(result->phase.value_or("?"));
    return !phases.empty() && phases.back() == last;
  });
  return phases;
}

// A bridge on a display with the workstation's stand-in beside it, as the
// page's master, and the page's record commands.
class RecordOnDisplay {
 public:
  // ASSERTs: a test stops at a fatal failure here.
  void start(std::vector<std::string> standInOptions, std::vector<std::string> bridgeOptions) {
    display_ = std::make_unique<VirtualDisplay>();
    ASSERT_FALSE(display_->name().empty());
    workstation = std::make_unique<WorkstationStandIn>(container_.path(), display_->name(),
                                                       std::move(standInOptions));
    ASSERT_TRUE(workstation->says("ready\n")) << workstation->lines();
    ASSERT_TRUE(WorkstationStandIn::aloneUnderItsName());
    bridgeOptions.insert(bridgeOptions.begin(), {"--midi", "loopback"});
    bridge = startBridge(container_.path(), bridgeOptions, {{"DISPLAY", display_->name()}});
    relay = std::make_unique<Relay>(container_.path());
    host_ = std::make_unique<OpenHost>(container_.path());
    // Up, and the workstation (already running) found at its start.
    ASSERT_TRUE(relay->nextOf("status"));
    ASSERT_TRUE(host_->send(configureMessage("cuewright-master", "cfg-1")));
  }
  bool send(std::int64_t sequence, const std::string& requestId, const std::string& action) {
    auto message = transportMessage(sequence, requestId);
    message["action"] = action;
    return host_->send(message).has_value();
  }

  std::unique_ptr<WorkstationStandIn> workstation;
  std::unique_ptr<ChildProcess> bridge;
  std::unique_ptr<Relay> relay;

 private:
  TemporaryDirectory container_{"cuewright-record"};
  std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<OpenHost> host_;
};

// Record at a position on a display: the bridge finds the workstation by its
// process name and types its record key once in its shown window (through
// XTest: the stand-in sees no synthetic event), then again to leave. F12 by
// default; a key chosen by name with its modifiers held (Shift+R).
TEST(BridgeApplication, RecordTypesTheKeyInTheWorkstationsWindow) {
  if (!onPath("Xvfb")) GTEST_SKIP() << "Xvfb is missing";
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string typed;  // what the stand-in reads for one press
  };
  for (const Case& c :
       {Case{"F12", {}, "shown down F12\nshown up F12\n"},
        Case{"shift+r",
             {"--record-by", "key:shift+r"},
             "shown down Shift_L\nshown down shift+R\nshown up shift+Shift_L\nshown up r\n"}}) {
    SCOPED_TRACE(c.name);
    RecordOnDisplay desk;
    desk.start({}, c.options);
    if (::testing::Test::HasFatalFailure()) return;

    ASSERT_TRUE(desk.send(1, "rec-1", "record-start"));
    EXPECT_THAT(phasesUntil(*desk.relay, "rec-1", "complete"), ::testing::Contains("complete"));
    ASSERT_TRUE(desk.workstation->says("ready\n" + c.typed)) << desk.workstation->lines();
    EXPECT_EQ(desk.workstation->lines(), "ready\n" + c.typed);

    ASSERT_TRUE(desk.send(2, "rec-2", "record-stop"));
    EXPECT_THAT(phasesUntil(*desk.relay, "rec-2", "complete"), ::testing::Contains("complete"));
    ASSERT_TRUE(desk.workstation->says("ready\n" + c.typed + c.typed)) << desk.workstation->lines();
    EXPECT_EQ(desk.bridge->terminate(), 0);
  }
}

// A workstation with no window takes no key: record-start fails with the
// status of the moment, and the bridge keeps no record request.
TEST(BridgeApplication, RecordFailsWhenNoWindowOfTheWorkstationTakesTheKey) {
  if (!onPath("Xvfb")) GTEST_SKIP() << "Xvfb is missing";
  RecordOnDisplay desk;
  desk.start({"--without-windows"}, {});
  if (::testing::Test::HasFatalFailure()) return;

  ASSERT_TRUE(desk.send(1, "rec-1", "record-start"));
  std::optional<BridgeEvent> record;
  ASSERT_TRUE(waitUntil([&] {
    record = desk.relay->nextOf("record-result");
    return !record || record->requestId == "rec-1";
  }));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->phase, "failed");
  EXPECT_EQ(record->ok, false);
  EXPECT_EQ(record->message, "Locate sent; preparing REC");

  // Leaving a record that was never entered is refused.
  ASSERT_TRUE(desk.send(2, "rec-2", "record-stop"));
  ASSERT_TRUE(waitUntil([&] {
    record = desk.relay->nextOf("record-result");
    return !record || record->requestId == "rec-2";
  }));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->message, "No REC request is active in the Bridge.");
  EXPECT_EQ(desk.bridge->terminate(), 0);
}

TEST(BridgeApplication, WithoutADisplayItSaysSoAndRunsHeadless) {
  TemporaryDirectory container("cuewright-nodisplay");
  auto options = onContainer({CUEWRIGHT_SYNC_BRIDGE, "--midi", "loopback"}, container.path());
  options.unset("DISPLAY").unset("QT_QPA_PLATFORM").unset("WAYLAND_DISPLAY");
  options.error = Stream::pipe;
  options.output = Stream::null;
  ChildProcess bridge(options);
  ErrorLines lines(bridge);
  ASSERT_TRUE(lines.waitFor("headless, container")) << lines.seen();
  EXPECT_THAT(lines.seen(), HasSubstr("no display"));
  EXPECT_EQ(bridge.terminate(), 0);
}

TEST(BridgeApplication, DemoSendsAdvancingClockOnceAPageMastersAndPlays) {
  TemporaryDirectory container("cuewright-demo");
  auto bridge = startBridge(container.path(), {"--demo"});
  Relay relay(container.path());
  OpenHost host(container.path());
  ASSERT_TRUE(relay.nextOf("status"));

  // The page is master at 25 fps; the simulator follows the rate.
  ASSERT_TRUE(host.send(configureMessage("cuewright-master", "cfg-1")));
  auto play = transportMessage(1, "play-1");
  play["action"] = "play";
  ASSERT_TRUE(host.send(play));

  std::vector<std::string> timecodes;
  ASSERT_TRUE(waitUntil([&] {
    const auto event = relay.nextOf("mtc");
    if (!event) return true;  // the assertion below says what is missing
    if (event->running == true && event->timecode) timecodes.push_back(*event->timecode);
    return timecodes.size() >= 3 && timecodes.front() != timecodes.back();
  }));
  ASSERT_GE(timecodes.size(), 3u);
  // Rolling forward from the position played at.
  EXPECT_GE(timecodes.front(), "01:00:00:00");
  EXPECT_LT(timecodes.front(), timecodes.back());

  // Stop: a full-frame position that is not running.
  auto stop = transportMessage(2, "stop-1");
  stop["action"] = "stop";
  ASSERT_TRUE(host.send(stop));
  ASSERT_TRUE(waitUntil([&] {
    const auto event = relay.nextOf("mtc");
    return !event || (event->running == false && event->source == "full-frame");
  }));
  EXPECT_EQ(bridge->terminate(), 0);
}

TEST(BridgeApplication, InstalledTreeRunsFromItsPrefixAndFindsItsExtension) {
  TemporaryDirectory stage("cuewright-install");
  const std::string prefix = "/opt/cuewright sync";
  ProcessOptions install{
      .arguments = {CUEWRIGHT_CMAKE, "--install", CUEWRIGHT_BUILD_DIR, "--prefix", prefix},
      .input = Stream::null,
      .output = Stream::null,
      .error = Stream::pipe};
  install.set("DESTDIR", stage.path().string());
  ChildProcess installer(install);
  const auto installed = installer.communicate("", std::chrono::seconds(120));
  ASSERT_EQ(installed.status, 0) << installed.error;

  const auto root = stage.path() / ("." + prefix);
  for (const char* program : {"cuewright-sync-bridge", "cuewright-native-host",
                              "cuewright-event-relay", "cuewright-daw-sim"}) {
    EXPECT_EQ(::access((root / "bin" / program).c_str(), X_OK), 0) << program;
  }
  const auto desktop =
      readAll(root / "share/applications" / (std::string(config::kBundleId) + ".desktop"));
  EXPECT_THAT(desktop, HasSubstr("Name=Cuewright Dave Rudira\n"));
  EXPECT_THAT(desktop, HasSubstr("Exec=\"" + prefix + "/bin/cuewright-sync-bridge\"\n"));
  EXPECT_THAT(desktop, HasSubstr("Icon=cuewright-sync-bridge\n"));
  EXPECT_TRUE(std::filesystem::exists(
      root / "share/icons/hicolor/scalable/apps/cuewright-sync-bridge.svg"));
  EXPECT_TRUE(std::filesystem::exists(root / "share/cuewright-sync-bridge/Main.html"));

  // Run from the staged prefix: the event reaches a relay only when the
  // bridge found its own extension there.
  TemporaryDirectory container("cuewright-installed");
  auto options = onContainer(
      {(root / "bin/cuewright-sync-bridge").string(), "--headless", "--midi", "loopback"},
      container.path());
  options.unset("CUEWRIGHT_PLUGINS_DIR");
  options.error = Stream::null;
  options.output = Stream::null;
  ChildProcess bridge(options);
  Relay relay(container.path());
  const auto status = relay.nextOf("status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->extensionBundleIdentifier, config::kExtensionBundleId);
  EXPECT_EQ(bridge.terminate(), 0);
}

}  // namespace
}  // namespace cuewright::testing
