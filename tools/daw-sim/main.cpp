// cuewright-daw-sim: a stand-in for the workstation's MTC/MMC behaviour.

#include <signal.h>
#include <sys/prctl.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "DawSim.h"
#include "config/BuildConfig.h"
#include "midi/ports/MidiPortNames.h"

namespace {

using cuewright::CWTimebase;
using cuewright::CWTimecode;

// The bridge finds the workstation by process name.
constexpr const char* kProcessName = "Pro Tools";

const std::string kUsage =
    "Usage: cuewright-daw-sim [options]\n"
    "\n"
    "Stands in for the digital audio workstation on the JACK MIDI graph, so a\n"
    "Cuewright Sync Bridge set-up can be checked without the workstation. It is a\n"
    "JACK client with two MIDI ports:\n"
    "  <name>:MMC in   obeys MIDI Machine Control Stop, Play, Deferred Play, Pause\n"
    "                  and Locate (sent to any device ID);\n"
    "  <name>:MTC out  sends a full-frame MIDI Time Code message after every locate\n"
    "                  and stop, and quarter frames while rolling (forward, or\n"
    "                  backwards with --reverse), paced by the JACK frame clock.\n"
    "Its process name is \"Pro Tools\", so the bridge's workstation detection finds it\n"
    "while it runs. Each command it obeys is printed on stdout.\n"
    "\n"
    "Options:\n"
    "  --rate RATE   frame rate: 23.976, 24, 25, 29.97, 29.97df or 30 (default 25)\n"
    "  --start TC    position at start (default 01:00:00:00; at 29.97df write\n"
    "                01:00:00;00)\n"
    "  --reverse     roll backwards when playing\n"
    "  --play        start rolling at once, without waiting for an MMC Play\n"
    "  --connect     connect to the bridge's two ports, retrying while they do not\n"
    "                exist (and again after the bridge restarts):\n"
    "                  MTC out \u2192 \"" +
    std::string(cuewright::kMidiClientName) + ":" + cuewright::kMidiDestinationName +
    "\"\n"
    "                  \"" +
    cuewright::kMidiClientName + ":" + cuewright::kMidiSourceName +
    "\" \u2192 MMC in\n"
    "  --name NAME   JACK client name (default cuewright-daw-sim)\n"
    "  --quiet       print nothing but errors\n"
    "  --help        show this text\n"
    "  --version     show the version\n"
    "\n"
    "It never starts a JACK server: JACK_DEFAULT_SERVER chooses the running server\n"
    "to join. SIGINT or SIGTERM end it cleanly. Exit status: 0 after a signal, 1\n"
    "when JACK is unavailable or the server goes away, 2 for bad arguments.\n";

std::atomic<bool> stopRequested{false};

void onTerminate(int) {
  stopRequested.store(true);
}

int usageError(const std::string& message) {
  std::fprintf(stderr, "cuewright-daw-sim: %s\nTry 'cuewright-daw-sim --help'.\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  prctl(PR_SET_NAME, kProcessName, 0, 0, 0);

  cuewright::dawsim::Options options;
  std::optional<std::string> startText;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage.c_str(), stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("cuewright-daw-sim %s\n", cuewright::config::kVersion);
      return 0;
    }
    if (arg == "--reverse") {
      options.reverse = true;
    } else if (arg == "--play") {
      options.playAtStart = true;
    } else if (arg == "--connect") {
      options.connect = true;
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (arg == "--rate") {
      const auto text = value();
      if (!text) return usageError("--rate needs a value");
      const auto rate = cuewright::dawsim::rateNamed(*text);
      if (!rate) return usageError("unknown frame rate '" + *text + "'");
      options.rate = *rate;
    } else if (arg == "--start") {
      startText = value();
      if (!startText) return usageError("--start needs a timecode");
    } else if (arg == "--name") {
      const auto text = value();
      if (!text || text->empty()) return usageError("--name needs a client name");
      options.clientName = *text;
    } else {
      return usageError("unknown argument '" + std::string(arg) + "'");
    }
  }
  if (startText) {
    const auto start = CWTimecode::parse(*startText, options.rate);
    if (!start || start.value().hours >= 24) {
      return usageError("'" + *startText + "' is not a timecode of the day at this frame rate");
    }
    options.start = start.value();
  }

  struct sigaction action {};
  action.sa_handler = onTerminate;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  cuewright::dawsim::DawSim sim(options);
  if (const auto opened = sim.open(); !opened) {
    std::fprintf(stderr, "cuewright-daw-sim: %s\n", opened.error().message.c_str());
    return 1;
  }
  auto report = [quiet](const std::string& line) {
    if (quiet) return;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  report("cuewright-daw-sim: " + options.clientName + " at " +
         options.start.string(options.rate.dropFrame) + (options.playAtStart ? ", rolling" : ""));
  if (const auto served = sim.run(stopRequested, report); !served) {
    std::fprintf(stderr, "cuewright-daw-sim: %s\n", served.error().message.c_str());
    return 1;
  }
  return 0;
}
