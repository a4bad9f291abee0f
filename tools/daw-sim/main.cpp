// cuewright-daw-sim: a stand-in for the workstation's MTC/MMC behaviour.

#include <signal.h>
#include <sys/prctl.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>

#include "CommandLine.h"
#include "DawSim.h"
#include "midi/ports/MidiPortNames.h"

namespace {

using cuewright::CWTimebase;
using cuewright::CWTimecode;

// The bridge finds the workstation by process name.
constexpr const char* kProcessName = "Pro Tools";

// Joined at start-up from the same port name constants that ensureConnections() uses, so the help
// text follows them if they change.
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
    "  -h, --help    show this text\n"
    "  -V, --version show the version\n"
    "Options take their value as --rate 25 or --rate=25.\n"
    "\n"
    "It never starts a JACK server: JACK_DEFAULT_SERVER chooses the running server\n"
    "to join. SIGINT or SIGTERM end it cleanly. Exit status: 0 after a signal, 1\n"
    "when JACK is unavailable or the server goes away, 2 for bad arguments.\n";

std::atomic<bool> stopRequested{false};

// Sets the flag and nothing more, as little else is allowed in a signal handler. run() sees it on
// its next pass and returns, so main() ends normally and the destructor closes the JACK client.
void onTerminate(int) {
  stopRequested.store(true);
}

constexpr const char* kProgram = "cuewright-daw-sim";

int usageError(const std::string& message) {
  return cuewright::cli::refuse(kProgram, message);
}

}  // namespace

int main(int argc, char** argv) {
  // Names the calling thread, here the main one, whose name Linux shows for the process. The
  // kernel keeps 15 characters; this name has 9.
  prctl(PR_SET_NAME, kProcessName, 0, 0, 0);

  namespace cli = cuewright::cli;
  const cli::Option kOptions[] = {
      {.name = "--rate",
       .takesValue = true,
       .values = {"23.976", "24", "25", "29.97", "29.97df", "30"}},
      {.name = "--start", .takesValue = true},
      {.name = "--name", .takesValue = true},
      {.name = "--reverse"},
      {.name = "--play"},
      {.name = "--connect"},
      {.name = "--quiet"},
      {.name = "--help", .shortName = 'h'},
      {.name = "--version", .shortName = 'V'},
  };
  // Operands stay at their default of refused, so a stray word is an error.
  const auto parsed = cli::parse(argc, argv, kOptions);
  if (!parsed) return usageError(parsed.error().message);
  // Answered after a successful parse but before the values below are examined: `--start junk
  // --help` shows the help, while an unknown option beside --help is still refused. With both
  // --help and --version, help wins.
  if (parsed->has("--help")) {
    std::fputs(kUsage.c_str(), stdout);
    return 0;
  }
  if (parsed->has("--version")) return cli::printVersion(kProgram);

  cuewright::dawsim::Options options;
  options.reverse = parsed->has("--reverse");
  options.playAtStart = parsed->has("--play");
  options.connect = parsed->has("--connect");
  const bool quiet = parsed->has("--quiet");
  // parse() has already refused any rate outside the table's list, so the result is dereferenced
  // without a test. A rate added to that list must also be known to rateNamed().
  if (const auto* rate = parsed->value("--rate"))
    options.rate = *cuewright::dawsim::rateNamed(*rate);
  if (const auto* name = parsed->value("--name")) {
    // `--name=` passes parse(), since the table lists no accepted values for it, so emptiness is
    // caught here.
    if (name->empty()) return usageError("option '--name' needs a client name");
    options.clientName = *name;
  }
  std::optional<std::string> startText;
  if (const auto* start = parsed->value("--start")) startText = *start;
  if (startText) {
    // Read only after the rate is settled, because the rate decides which timecodes are valid. The
    // order on the command line does not matter: `--start "01:00:00;00" --rate 29.97df` is still
    // parsed at 29.97df.
    const auto start = CWTimecode::parse(*startText, options.rate);
    // Hours run from 0 to 23, so 24:00:00:00 is refused even if it parses. The success test comes
    // first because value() is meaningful only then.
    if (!start || start.value().hours >= 24) {
      return usageError("'" + *startText + "' is not a timecode of the day at this frame rate");
    }
    options.start = start.value();
  }

  // Installed before open(), so a signal during start-up is remembered in the flag and run()
  // returns without serving.
  struct sigaction action {};
  action.sa_handler = onTerminate;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // If the reader of stdout goes away, printing fails instead of ending the process, and the
  // simulation carries on.
  signal(SIGPIPE, SIG_IGN);

  // Receives a copy, as the start-up line below still reads options.
  cuewright::dawsim::DawSim sim(options);
  if (const auto opened = sim.open(); !opened) {
    std::fprintf(stderr, "cuewright-daw-sim: %s\n", opened.error().message.c_str());
    return 1;
  }
  auto report = [quiet](const std::string& line) {
    if (quiet) return;
    std::printf("%s\n", line.c_str());
    // Output to a pipe is buffered in blocks, so without the flush a reader would see the lines
    // late.
    std::fflush(stdout);
  };
  // Reported only once open() has succeeded, so both ports exist when the line appears.
  report("cuewright-daw-sim: " + options.clientName + " at " +
         options.start.string(options.rate.dropFrame) + (options.playAtStart ? ", rolling" : ""));
  // An error here means the server went away; a stop request counts as success and leads to status
  // 0.
  if (const auto served = sim.run(stopRequested, report); !served) {
    std::fprintf(stderr, "cuewright-daw-sim: %s\n", served.error().message.c_str());
    return 1;
  }
  return 0;
}
