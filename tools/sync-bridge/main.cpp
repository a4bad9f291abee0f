// cuewright-sync-bridge: the bridge application. Owns the MIDI ports, drains
// the command queue, executes the page's commands and reports every outcome
// to the browser through the event socket. Runs on Qt's event loop, with
// the main window when there is a display; status changes go to stderr,
// stdout carries only the diagnostics reports that SIGUSR1 asks for.

#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "AutostartCommand.h"
#include "BrowserHostsCommand.h"
#include "CommandLine.h"
#include "DemoWorkstation.h"
#include "HeadlessStatus.h"
#include "ReportWriter.h"
#include "bridge/BridgeModel.h"
#include "bridge/CommandSource.h"
#include "config/BuildConfig.h"
#include "platform/linux/app/DisplayAccessibilityTrust.h"
#include "platform/linux/app/InstanceLock.h"
#include "platform/linux/app/MidiPortsFactories.h"
#include "platform/linux/app/ProcRunningApplications.h"
#include "platform/linux/app/ProcessSignals.h"
#include "platform/linux/app/QtMainThreadScheduler.h"
#include "platform/linux/app/XdgUrlOpener.h"
#include "platform/linux/desktop/QtClipboardPasteboard.h"
#include "platform/linux/desktop/XdoKeyPoster.h"
#include "platform/linux/events/EventSocketServer.h"
#include "platform/linux/events/PlugInsBundleCatalogue.h"
#include "platform/linux/ipc/EnvironmentContainer.h"
#include "platform/linux/ipc/WakeUpSocket.h"
#include "platform/linux/qt/CuewrightSyncBridgeApp.h"

namespace cuewright {
namespace {

constexpr const char* kProgram = "cuewright-sync-bridge";

// The parser does not read this text, so an option added to the table in parseOptions() has to be
// described here as well, and so does a change to what may be combined.
constexpr const char* kUsage =
    "Usage: cuewright-sync-bridge [--headless] [--midi jack|loopback] [--demo]\n"
    "                             [--record-by mmc|key:KEYSYM] [--workstation NAME]\n"
    "       cuewright-sync-bridge --install-browser-hosts | --uninstall-browser-hosts\n"
    "       cuewright-sync-bridge --install-autostart | --uninstall-autostart\n"
    "\n"
    "The Cuewright Sync Bridge: lets a Cuewright page in the browser drive the\n"
    "workstation's transport through MIDI Machine Control and follow its MIDI Time\n"
    "Code. Owns the JACK MIDI client \"Cuewright Dave Rudira\" with the ports\n"
    "\"Cuewright Sync In (PT \u2192 CW)\" and \"Cuewright Sync Out (CW \u2192 PT)\", takes the\n"
    "page's commands from the shared container's queue and sends its events to the\n"
    "browser extension. Runs until SIGINT or SIGTERM; SIGUSR1 writes the diagnostics\n"
    "report (the one the window's button copies) to stdout.\n"
    "\n"
    "  --headless         run without the window. Without a display (no DISPLAY that\n"
    "                     opens, and no QT_QPA_PLATFORM) the bridge says so and runs\n"
    "                     headless anyway. Either way status changes go to stderr,\n"
    "                     one line each with the time\n"
    "  --midi jack        the MIDI ports are JACK ports (the default); the bridge runs\n"
    "                     without a JACK server too, and takes its ports once one runs\n"
    "  --midi loopback    the MIDI ports stay inside the process (for trying it out)\n"
    "  --demo             loopback MIDI ports with a workstation simulator inside the\n"
    "                     bridge: it rolls from 01:00:00:00, obeys the page's locate,\n"
    "                     play, pause and stop, and plays at the page's frame rate;\n"
    "                     no JACK and no workstation needed\n"
    "  --record-by mmc    record by MMC Record Strobe and leave record by Record Exit,\n"
    "                     whatever the workstation (Ardour's own method)\n"
    "  --record-by key:KEYSYM\n"
    "                     record by pressing this key in the workstation's window: an\n"
    "                     X keysym after modifiers joined by '+' (shift, ctrl, alt,\n"
    "                     super, meta), as in key:shift+r. Without the option Ardour\n"
    "                     records by MMC and any other workstation by F12\n"
    "  --workstation NAME the workstation is the process, else the JACK client\n"
    "                     connected to the bridge's ports, named exactly NAME (for a\n"
    "                     machine with several). Without it the workstation is a\n"
    "                     process named \"Pro Tools\", else the JACK client connected\n"
    "                     to the bridge's ports first\n"
    "  --install-browser-hosts\n"
    "                     let Chromium, Chrome and Firefox start the browser hosts\n"
    "                     (cuewright-native-host and cuewright-event-relay, beside\n"
    "                     this program) for the current user: writes their manifests\n"
    "                     into ~/.config/chromium/NativeMessagingHosts,\n"
    "                     ~/.config/google-chrome/NativeMessagingHosts (both under\n"
    "                     XDG_CONFIG_HOME instead of ~/.config when it is set; Chrome's\n"
    "                     only when ~/.config/google-chrome exists) and\n"
    "                     ~/.mozilla/native-messaging-hosts, and says what it wrote\n"
    "                     and which browsers it skipped; running it again changes\n"
    "                     nothing. Needed only when the\n"
    "                     bridge is not installed from its package, which registers\n"
    "                     the hosts for every user\n"
    "  --uninstall-browser-hosts\n"
    "                     removes those manifests, each only while it still names\n"
    "                     this program's hosts, and the NativeMessagingHosts folders\n"
    "                     they leave empty; anything else is left alone\n"
    "  --install-autostart\n"
    "                     start this program at login: writes the XDG autostart\n"
    "                     entry ~/.config/autostart/com.cuewright.CuewrightSyncBridge.desktop\n"
    "                     (under XDG_CONFIG_HOME when it is set)\n"
    "  --uninstall-autostart\n"
    "                     removes that entry, only when this program wrote it\n"
    "  -h, --help         show this text\n"
    "  -V, --version      show the version\n"
    "\n"
    "One bridge runs per shared container; a second one exits at once, naming the\n"
    "first. Environment: CUEWRIGHT_GROUP_CONTAINER, XDG_RUNTIME_DIR, XDG_CACHE_HOME and\n"
    "HOME choose the shared container; JACK_DEFAULT_SERVER the JACK server;\n"
    "CUEWRIGHT_PLUGINS_DIR the folder of the embedded browser extension; HOME and\n"
    "XDG_CONFIG_HOME the browsers' folders.\n";

// What the command line asks for, once parseOptions() has checked it. main() looks at help,
// version and the four install switches, and calls run() only when none of them is set; the other
// fields matter to run() alone.
struct Options {
  std::string midi = "jack";
  // Tells a --midi that was given from the default: --demo alone turns "jack" into "loopback",
  // while --demo with --midi jack is refused.
  bool midiChosen = false;
  bool headless = false;
  bool demo = false;
  // Nothing: each workstation's own.
  std::optional<RecordMethod> recordMethod;
  // Nothing leaves the choice to the bridge's detection. An empty name never gets here, because
  // parseOptions() refuses it.
  std::optional<std::string> workstation;
  bool help = false;
  bool version = false;
  bool installHosts = false;
  bool uninstallHosts = false;
  bool installAutostart = false;
  bool uninstallAutostart = false;
};

// Works in two stages: cli::parse() sorts the arguments by the table, then the values are read and
// the combinations checked. An error comes back as text, which main() hands to cli::refuse().
// Values are read before help is considered, so an empty --workstation is refused even beside
// --help.
Result<Options> parseOptions(int argc, char** argv) {
  const cli::Option kOptions[] = {
      {.name = "--headless"},
      {.name = "--midi", .takesValue = true, .values = {"jack", "loopback"}},
      {.name = "--demo"},
      {.name = "--record-by", .takesValue = true},
      {.name = "--workstation", .takesValue = true},
      {.name = "--install-browser-hosts"},
      {.name = "--uninstall-browser-hosts"},
      {.name = "--install-autostart"},
      {.name = "--uninstall-autostart"},
      {.name = "--help", .shortName = 'h'},
      {.name = "--version", .shortName = 'V'},
  };
  const auto parsed = cli::parse(argc, argv, kOptions);
  if (!parsed) return parsed.error();
  Options options;
  options.help = parsed->has("--help");
  options.version = parsed->has("--version");
  options.installHosts = parsed->has("--install-browser-hosts");
  options.uninstallHosts = parsed->has("--uninstall-browser-hosts");
  options.installAutostart = parsed->has("--install-autostart");
  options.uninstallAutostart = parsed->has("--uninstall-autostart");
  options.headless = parsed->has("--headless");
  options.demo = parsed->has("--demo");
  if (const auto* recordBy = parsed->value("--record-by")) {
    // The test for key names comes from XdoKeyPoster, so a key such as the one in key:shift+r is
    // judged by the class that will have to press it.
    auto method = parseRecordMethod(*recordBy, &XdoKeyPoster::isKeyName);
    if (!method) return method.error();
    options.recordMethod = std::move(method).value();
  }
  if (const auto* midi = parsed->value("--midi")) {
    options.midi = *midi;
    options.midiChosen = true;
  }
  if (const auto* workstation = parsed->value("--workstation")) {
    if (workstation->empty()) return Error{.message = "--workstation needs a name"};
    options.workstation = *workstation;
  }
  // Help and version win over the checks on combinations below: --help with both autostart
  // switches shows the help and no error.
  if (options.help || options.version) return options;
  if (options.installHosts || options.uninstallHosts) {
    if (options.installHosts && options.uninstallHosts) {
      return Error{.message = "--install-browser-hosts and --uninstall-browser-hosts together"};
    }
    const std::string command =
        options.installHosts ? "--install-browser-hosts" : "--uninstall-browser-hosts";
    // midiChosen is tested and not midi, which holds "jack" even when no --midi was given.
    if (options.headless || options.demo || options.midiChosen || options.recordMethod) {
      return Error{.message =
                       command +
                       " runs no bridge: it takes no --headless, --midi, --demo or --record-by"};
    }
    if (options.workstation) {
      return Error{.message = command + " runs no bridge: it takes no --workstation"};
    }
  }
  if (options.installAutostart || options.uninstallAutostart) {
    if (options.installAutostart && options.uninstallAutostart) {
      return Error{.message = "--install-autostart and --uninstall-autostart together"};
    }
    // The host switches are tested here too, because --install-browser-hosts with
    // --install-autostart passes the block above. Without this test main() would carry out the
    // first of the two and silently leave out the second.
    if (options.installHosts || options.uninstallHosts || options.headless || options.demo ||
        options.midiChosen || options.recordMethod || options.workstation) {
      return Error{.message = std::string(options.installAutostart ? "--install-autostart"
                                                                   : "--uninstall-autostart") +
                              " runs no bridge: it takes no other option"};
    }
  }
  if (options.demo) {
    if (options.midiChosen && options.midi != "loopback") {
      return Error{.message = "--demo runs on the loopback MIDI ports, not --midi " + options.midi};
    }
    // Replaces the default "jack". DemoWorkstation::start() depends on this, as it fails on any
    // back end but the loopback one.
    options.midi = "loopback";
  }
  return options;
}

// A display the window can open on: the platform Qt was told to use, or an
// X display that accepts a connection.
bool displayAvailable() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  // The variable is taken at its word, without a trial: even "offscreen" counts as a display. Set
  // but empty counts as not set.
  if (platform != nullptr && *platform != '\0') return true;
  return DisplayAccessibilityTrust().isProcessTrusted();
}

// Events cannot reach a browser: every dispatch fails, saying why.
class UnavailableDispatch final : public MessageDispatch {
 public:
  explicit UnavailableDispatch(std::string why) : why_(std::move(why)) {}
  void dispatchMessage(std::string_view, MessageFrame, DispatchCompletion completion) override {
    // Called before dispatchMessage() returns; neither the message nor the extension's identifier
    // is looked at.
    completion(why_);
  }

 private:
  std::string why_;
};

// The event channel as the controller sees it while it starts: the socket
// opens only after the controller has purged the commands left from before
// its start, so nothing a page sends once its relay is connected is deleted
// unread. Until then every dispatch finds no relay, as it would on a socket
// nobody has reached yet. Main thread only.
class EventChannelAfterStartUp final : public MessageDispatch {
 public:
  // The controller's listener for joining relays, given while it started,
  // goes to the channel it opens.
  void open(std::shared_ptr<MessageDispatch> channel) {
    // run() opens the channel once: before the model is created when there is no container, and
    // after it otherwise. In the first case no listener is waiting yet, and onReceiverJoined()
    // passes a later one straight on.
    channel_ = std::move(channel);
    if (joined_) channel_->onReceiverJoined(std::move(joined_));
  }

  void onReceiverJoined(ReceiverJoined joined) override {
    if (channel_) {
      channel_->onReceiverJoined(std::move(joined));
    } else {
      // Kept until open(); without it the controller would not hear of relays joining the channel
      // opened later. A second listener given before then would replace the first.
      joined_ = std::move(joined);
    }
  }

  void dispatchMessage(std::string_view extensionIdentifier, MessageFrame message,
                       DispatchCompletion completion) override {
    if (!channel_) {
      // This is the socket server's own text for a missing relay, so the caller need not tell a
      // channel that is still closed from an open one without a relay.
      completion(std::string(EventSocketServer::kNoRelayText));
      return;
    }
    channel_->dispatchMessage(extensionIdentifier, std::move(message), std::move(completion));
  }

 private:
  // Null until open(), which is how the other methods know that start-up is still going on.
  std::shared_ptr<MessageDispatch> channel_;
  ReceiverJoined joined_;
};

// The container as the queue, the wake-up and the lock see it: the one
// prepared at start, or none.
class PreparedContainer final : public SharedContainer {
 public:
  explicit PreparedContainer(std::optional<std::filesystem::path> location)
      : location_(std::move(location)) {}
  // Gives the location stored at construction and does not ask the environment again, so the
  // queue, the wake-up and the event socket stay on the folder whose lock this process holds.
  std::optional<std::filesystem::path> location() const override { return location_; }

 private:
  std::optional<std::filesystem::path> location_;
};

// For lines outside the status account: they carry the program's name and no time. The text is put
// together first so that it leaves in one call.
void complain(const std::string& text) {
  writeLineToStderr(std::string(kProgram) + ": " + text + "\n");
}

// Runs the bridge from taking the lock to the end of Qt's event loop. The steps build on each
// other: container and lock, application, signal watch, MIDI ports, model, event socket,
// observers, window. The result is 1 when the lock or the signal watch fails, 2 when the MIDI
// ports or the demonstration cannot be set up, and the loop's exit code otherwise.
int run(int argc, char** argv, const Options& options) {
  ::signal(SIGPIPE, SIG_IGN);
  const SystemClock& clock = SystemClock::instance();
  // Declared before the signal watch and the demonstration, as the functions given to both refer
  // to it.
  HeadlessStatus status(clock, writeLineToStderr);

  // The container first, and the lock on it before anything else is opened.
  std::optional<std::filesystem::path> location;
  // There are three cases: prepare() fails, succeeds without naming a container, or gives a
  // folder. In the first two location stays empty and the bridge runs on without lock, commands or
  // events.
  if (auto prepared = EnvironmentContainer().prepare(); !prepared) {
    complain(prepared.error().message + "; running without a shared container");
  } else if (!prepared.value()) {
    complain("no shared container (CUEWRIGHT_GROUP_CONTAINER is empty): no commands or events");
  } else {
    location = *prepared.value();
  }
  // Kept until run() returns. Being declared this early, it is released after the objects declared
  // below it are gone. It stays null without a container, and then nothing keeps a second bridge
  // from running.
  std::unique_ptr<InstanceLock> lock;
  if (location) {
    // Taken before the model exists, because creating the model purges the queue: a second bridge
    // on the same folder would otherwise delete commands waiting for the first.
    auto acquired = InstanceLock::acquire(*location);
    if (!acquired) {
      // The error is one of two kinds: another process holds the lock, with its ID when that is
      // known, or taking the lock failed for some other reason. Either way this bridge does not
      // start.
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

  // Decided before the application object is made, because QApplication ends the process when it
  // can open no display, while QCoreApplication needs none.
  const bool windowed = !options.headless && displayAvailable();
  if (!options.headless && !windowed) {
    complain("no display (DISPLAY is not set or does not open): running headless");
  }
  // One main loop and one scheduler on it, with the window or without.
  const std::unique_ptr<QCoreApplication> application =
      windowed ? std::make_unique<QApplication>(argc, argv)
               : std::make_unique<QCoreApplication>(argc, argv);
  auto scheduler = std::make_shared<QtMainThreadScheduler>();

  // The model is given this object's list of applications, so the demonstration has to outlast the
  // model; declared first, it is destroyed last.
  std::unique_ptr<DemoWorkstation> demo;
  // Model and window are filled further down, but the signal handler refers to both and so needs
  // them declared before it.
  std::shared_ptr<BridgeModel> model;
  std::optional<qtui::CuewrightSyncBridgeApp> app;
  // A stdout nobody reads must not stop the bridge from taking commands.
  ReportWriter reports(STDOUT_FILENO);
  auto signals = ProcessSignals::watch(*scheduler, [&](int signal) {
    // The handler itself resets the model on a stop signal, so a second SIGTERM finds none and
    // does nothing.
    if (!model) return;
    if (signal == SIGUSR1) {
      // stdout, not the clipboard, even with the window: whoever sent the
      // signal reads it there, and the user's clipboard is left alone.
      const auto report = model->diagnosticsText();
      // offer() returns without waiting for a reader. On false, the report that was lost is the
      // older one in the queue; the new one still waits its turn.
      if (report && !reports.offer(*report + "\n")) {
        complain("a diagnostics report was dropped: stdout is not being read");
      }
      return;
    }
    status.say(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    app.reset();    // the window first: it holds the controller too
    model.reset();  // the controller's teardown, the MIDI ports' (and JACK client's) with it
    // Makes exec() below return 0, so a stop by signal passes through the end of run() and gives
    // exit status 0.
    QCoreApplication::quit();
  });
  if (!signals) {
    complain(signals.error().message);
    return 1;
  }

  auto midiPorts = makeMidiPortsFactory(options.midi, *scheduler, clock);
  if (!midiPorts) {
    complain(midiPorts.error().message);
    return 2;
  }
  if (options.demo) {
    // The simulator's lines go through status.say() and so stand among the status changes, with
    // the same time format.
    auto started = DemoWorkstation::start(*midiPorts.value(), scheduler, clock,
                                          [&status](std::string_view line) { status.say(line); });
    if (!started) {
      complain(started.error().message);
      return 2;
    }
    demo = std::move(started).value();
  }

  // The model keeps this one object throughout; only what lies behind it changes when open() is
  // called.
  const auto dispatch = std::make_shared<EventChannelAfterStartUp>();
  if (!location) {
    // No socket will be opened in this case, so dispatches fail with the actual reason and not
    // with the text about a missing relay.
    dispatch->open(std::make_shared<UnavailableDispatch>("there is no shared container"));
  }

  // The two directions of the wake-up are separate objects on the same container: the queue gets
  // the one that posts, the model the one that observes.
  WakeUpSocketPoster reposts(container);
  FileCommandSource queue(container, reposts, clock);
  WakeUpSocketObserver wakeUp(container, *scheduler);
  const PlugInsBundleCatalogue catalogue = PlugInsBundleCatalogue::forThisExecutable();
  // The system's own list, used without --demo; the demonstration has a list of its own that adds
  // the simulator.
  ProcRunningApplications applications;
  DisplayAccessibilityTrust accessibility;
  XdgUrlOpener urlOpener;
  QtClipboardPasteboard clipboard;
  // The record key goes to the workstation's window on the X display.
  XdoKeyPoster keyPoster;

  // Parts that do not apply are left out: --demo --headless without a container ends in "(MIDI:
  // loopback, demonstration, headless)".
  status.say(std::string("Cuewright Sync Bridge ") + config::kVersion + " (MIDI: " + options.midi +
             (options.demo ? ", demonstration" : "") + (windowed ? ", window" : ", headless") +
             (location ? ", container " + location->string() : std::string()) + ")");
  // In the demonstration the simulator counts as the running workstation.
  RunningApplications& running = demo ? demo->applications() : applications;
  // This purges the commands left from before the start and so has to come before the event socket
  // opens. The services made above are handed in here and have to stay alive until the model is
  // reset.
  model = BridgeModel::create(BridgeServices{.mainThread = scheduler,
                                             .clock = clock,
                                             .queue = queue,
                                             .wakeUp = wakeUp,
                                             .catalogue = catalogue,
                                             .dispatch = dispatch,
                                             .applications = running,
                                             .accessibility = accessibility,
                                             .urlOpener = urlOpener,
                                             .midiPorts = *midiPorts.value(),
                                             .homeUrl = config::kHomeUrl,
                                             // No settings page grants the display.
                                             .accessibilitySettingsUrl = std::nullopt,
                                             // The Qt clipboard needs the window's application.
                                             .keyPoster = &keyPoster,
                                             .pasteboard = windowed ? &clipboard : nullptr,
                                             .recordMethod = options.recordMethod,
                                             .workstation = options.workstation});
  // The queue is purged now: relays may connect.
  if (location) {
    if (auto server = EventSocketServer::start(*location)) {
      dispatch->open(std::move(server).value());
    } else {
      // A socket that does not open is no reason to stop: commands are still taken, and each event
      // fails with the server's message.
      complain(server.error().message);
      dispatch->open(std::make_shared<UnavailableDispatch>(server.error().message));
    }
  }
  if (const auto& error = model->wakeUpError()) {
    complain(error->message + "; commands are taken at the heartbeat only");
  }
  // Starts only now, so the opening lines tell the state after the event socket was opened or
  // refused.
  status.follow(*model);
  if (demo) demo->follow(*model);
  if (windowed) {
    app.emplace([&model] { return model; });
    app->showWindow();
  }

  const int exitCode = QCoreApplication::exec();
  app.reset();
  // The model is declared above the queue, the wake-up and the key poster, so at the end of the
  // scope those would be destroyed first. Resetting it here ends it while they still exist. After
  // a stop signal the handler has done this already, and both resets change nothing.
  model.reset();
  // Said after the teardown, so the line means that the model and its MIDI ports are gone.
  status.say("stopped");
  return exitCode;
}

}  // namespace
}  // namespace cuewright

// Carries out at most one of the one-shot commands, or else runs the bridge. The one-shot commands
// return before run() takes the lock or creates the Qt application, so they work without a display
// and beside a running bridge.
int main(int argc, char** argv) {
  using namespace cuewright;
  const auto options = parseOptions(argc, argv);
  if (!options) return cli::refuse(kProgram, options.error().message);
  if (options.value().help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (options.value().version) return cli::printVersion(kProgram);
  // parseOptions() has refused any two of these four together, so their order here does not
  // matter.
  if (options.value().installHosts) return installBrowserHosts();
  if (options.value().uninstallHosts) return uninstallBrowserHosts();
  if (options.value().installAutostart) return installAutostart();
  if (options.value().uninstallAutostart) return uninstallAutostart();
  // Before any thread starts, so that none of them takes a signal meant for
  // the main loop.
  ProcessSignals::holdInEveryThread();
  return run(argc, argv, options.value());
}
