// cuewright-sync-bridge: the bridge application. Owns the MIDI ports, drains
// the command queue, executes the page's commands and reports every outcome
// to the browser through the event socket. Runs on Qt's event loop; status
// changes go to stderr, stdout stays empty.

#include <signal.h>

#include <QCoreApplication>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "HeadlessStatus.h"
#include "bridge/BridgeModel.h"
#include "bridge/CommandSource.h"
#include "config/BuildConfig.h"
#include "platform/linux/app/DisplayAccessibilityTrust.h"
#include "platform/linux/app/InstanceLock.h"
#include "platform/linux/app/MidiPortsFactories.h"
#include "platform/linux/app/ProcRunningApplications.h"
#include "platform/linux/app/QtMainThreadScheduler.h"
#include "platform/linux/app/TerminationSignals.h"
#include "platform/linux/app/XdgUrlOpener.h"
#include "platform/linux/events/EventSocketServer.h"
#include "platform/linux/events/PlugInsBundleCatalogue.h"
#include "platform/linux/ipc/EnvironmentContainer.h"
#include "platform/linux/ipc/WakeUpSocket.h"

namespace cuewright {
namespace {

constexpr const char* kProgram = "cuewright-sync-bridge";

constexpr const char* kUsage =
    "Usage: cuewright-sync-bridge [--headless] [--midi jack|loopback]\n"
    "\n"
    "The Cuewright Sync Bridge: lets a Cuewright page in the browser drive the\n"
    "workstation's transport through MIDI Machine Control and follow its MIDI Time\n"
    "Code. Owns the JACK MIDI client \"Cuewright Dave Rudira\" with the ports\n"
    "\"Cuewright Sync In (PT \u2192 CW)\" and \"Cuewright Sync Out (CW \u2192 PT)\", takes the\n"
    "page's commands from the shared container's queue and sends its events to the\n"
    "browser extension. Runs until SIGINT or SIGTERM.\n"
    "\n"
    "  --headless         run without a window; status changes go to stderr, one line\n"
    "                     each with the time. (There is no window yet: without this\n"
    "                     option the bridge runs headless too.)\n"
    "  --midi jack        the MIDI ports are JACK ports (the default); the bridge runs\n"
    "                     without a JACK server too, and takes its ports once one runs\n"
    "  --midi loopback    the MIDI ports stay inside the process (for trying it out)\n"
    "  --help             show this text\n"
    "  --version          show the version\n"
    "\n"
    "One bridge runs per shared container; a second one exits at once, naming the\n"
    "first. Environment: CUEWRIGHT_GROUP_CONTAINER, XDG_RUNTIME_DIR, XDG_CACHE_HOME and\n"
    "HOME choose the shared container; JACK_DEFAULT_SERVER the JACK server;\n"
    "CUEWRIGHT_PLUGINS_DIR the folder of the embedded browser extension.\n";

struct Options {
  std::string midi = "jack";
  bool help = false;
  bool version = false;
};

Result<Options> parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--headless") {
      // The only way it runs for now.
    } else if (arg == "--midi" || arg.starts_with("--midi=")) {
      std::string_view value;
      if (arg == "--midi") {
        if (i + 1 >= argc) return Error{.message = "--midi needs a value: jack or loopback"};
        value = argv[++i];
      } else {
        value = arg.substr(std::strlen("--midi="));
      }
      if (value != "jack" && value != "loopback") {
        return Error{.message = "unknown MIDI back end \"" + std::string(value) +
                                "\": use jack or loopback"};
      }
      options.midi = std::string(value);
    } else {
      return Error{.message = "unknown option " + std::string(arg)};
    }
  }
  return options;
}

// Events cannot reach a browser: every dispatch fails, saying why.
class UnavailableDispatch final : public MessageDispatch {
 public:
  explicit UnavailableDispatch(std::string why) : why_(std::move(why)) {}
  void dispatchMessage(std::string_view, std::string_view, json::Json,
                       DispatchCompletion completion) override {
    completion(why_);
  }

 private:
  std::string why_;
};

// The container as the queue, the wake-up and the lock see it: the one
// prepared at start, or none.
class PreparedContainer final : public SharedContainer {
 public:
  explicit PreparedContainer(std::optional<std::filesystem::path> location)
      : location_(std::move(location)) {}
  std::optional<std::filesystem::path> location() const override { return location_; }

 private:
  std::optional<std::filesystem::path> location_;
};

void complain(const std::string& text) {
  writeLineToStderr(std::string(kProgram) + ": " + text + "\n");
}

int run(int argc, char** argv, const Options& options) {
  ::signal(SIGPIPE, SIG_IGN);
  const SystemClock& clock = SystemClock::instance();
  HeadlessStatus status(clock, writeLineToStderr);

  // The container first, and the lock on it before anything else is opened.
  std::optional<std::filesystem::path> location;
  if (auto prepared = EnvironmentContainer().prepare(); !prepared) {
    complain(prepared.error().message + "; running without a shared container");
  } else if (!prepared.value()) {
    complain("no shared container (CUEWRIGHT_GROUP_CONTAINER is empty): no commands or events");
  } else {
    location = *prepared.value();
  }
  std::unique_ptr<InstanceLock> lock;
  if (location) {
    auto acquired = InstanceLock::acquire(*location);
    if (!acquired) {
      if (const auto* held = std::get_if<InstanceLock::Held>(&acquired.error())) {
        complain("another bridge is running on " + location->string() +
                 (held->holder ? " (process " + std::to_string(*held->holder) + ")" : "") +
                 "; this one exits");
      } else {
        complain(std::get<Error>(acquired.error()).message);
      }
      return 1;
    }
    lock = std::move(acquired).value();
  }
  const PreparedContainer container(location);

  QCoreApplication application(argc, argv);
  auto scheduler = std::make_shared<QtMainThreadScheduler>();

  std::shared_ptr<BridgeModel> model;
  auto termination = TerminationSignals::watch(*scheduler, [&](int signal) {
    if (!model) return;
    status.say(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    model.reset();  // the controller's teardown, the MIDI ports' (and JACK client's) with it
    QCoreApplication::quit();
  });
  if (!termination) {
    complain(termination.error().message);
    return 1;
  }

  auto midiPorts = makeMidiPortsFactory(options.midi, *scheduler, clock);
  if (!midiPorts) {
    complain(midiPorts.error().message);
    return 2;
  }

  std::shared_ptr<MessageDispatch> dispatch;
  if (location) {
    if (auto server = EventSocketServer::start(*location)) {
      dispatch = std::move(server).value();
    } else {
      complain(server.error().message);
      dispatch = std::make_shared<UnavailableDispatch>(server.error().message);
    }
  } else {
    dispatch = std::make_shared<UnavailableDispatch>("there is no shared container");
  }

  WakeUpSocketPoster reposts(container);
  FileCommandSource queue(container, reposts, clock);
  WakeUpSocketObserver wakeUp(container, *scheduler);
  const PlugInsBundleCatalogue catalogue = PlugInsBundleCatalogue::forThisExecutable();
  ProcRunningApplications applications;
  DisplayAccessibilityTrust accessibility;
  XdgUrlOpener urlOpener;

  status.say(std::string("Cuewright Sync Bridge ") + config::kVersion + " (MIDI: " + options.midi +
             (location ? ", container " + location->string() : std::string()) + ")");
  model = BridgeModel::create(BridgeServices{.mainThread = scheduler,
                                             .clock = clock,
                                             .queue = queue,
                                             .wakeUp = wakeUp,
                                             .catalogue = catalogue,
                                             .dispatch = dispatch,
                                             .applications = applications,
                                             .accessibility = accessibility,
                                             .urlOpener = urlOpener,
                                             .midiPorts = *midiPorts.value(),
                                             .homeUrl = config::kHomeUrl,
                                             // No settings page grants the display.
                                             .accessibilitySettingsUrl = std::nullopt});
  if (const auto& error = model->wakeUpError()) {
    complain(error->message + "; commands are taken at the heartbeat only");
  }
  status.follow(*model);

  const int exitCode = QCoreApplication::exec();
  model.reset();
  status.say("stopped");
  return exitCode;
}

}  // namespace
}  // namespace cuewright

int main(int argc, char** argv) {
  using namespace cuewright;
  const auto options = parseOptions(argc, argv);
  if (!options) {
    complain(options.error().message + " (see --help)");
    return 2;
  }
  if (options.value().help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (options.value().version) {
    std::printf("%s\n", config::kVersion);
    return 0;
  }
  return run(argc, argv, options.value());
}
