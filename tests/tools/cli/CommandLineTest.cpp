// The command-line conventions, in the shared parser and in each of the
// four programs as a user meets them.

#include "CommandLine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ChildProcess.h"

namespace cuewright::testing {
namespace {

using ::testing::StartsWith;

// Four kinds of option for the parser tests: a value from a closed list, a free value, a plain
// flag, and a flag that also has a short letter.
const cli::Option kOptions[] = {
    {.name = "--rate", .takesValue = true, .values = {"24", "25"}},
    {.name = "--name", .takesValue = true},
    {.name = "--play"},
    {.name = "--help", .shortName = 'h'},
};

// Puts "prog" in front of the arguments, as a shell would, so the first real argument is argv[1].
// The strings are taken by value because argv needs writable characters. No null pointer closes
// the array, so the count passed beside it is what marks its end.
Result<cli::Parsed> parseArguments(std::vector<std::string> arguments, bool operands = false) {
  std::vector<char*> argv = {const_cast<char*>("prog")};
  for (auto& argument : arguments) argv.push_back(argument.data());
  return cli::parse(static_cast<int>(argv.size()), argv.data(), kOptions, operands);
}

TEST(CommandLineParser, TakesBothValueFormsShortOptionsAndOperandsAfterTheEnd) {
  // Read from the left: "--rate=24" joins its value, "-h" is --help, "--name" takes "-x" as its
  // value, "--rate" takes the next word and replaces 24, and "--" ends the options, so "-p" is an
  // operand instead of an unknown option.
  auto parsed =
      parseArguments({"--rate=24", "-h", "--name", "-x", "--rate", "25", "--", "-p"}, true);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_TRUE(parsed->has("--help"));
  EXPECT_FALSE(parsed->has("--play"));
  EXPECT_EQ(*parsed->value("--rate"), "25");  // the last one given
  EXPECT_EQ(*parsed->value("--name"), "-x");  // a value may start with a dash
  EXPECT_EQ(parsed->operands, std::vector<std::string>{"-p"});
  // An option that was not given has a null value, so callers must test the pointer before they
  // read through it.
  EXPECT_EQ(parsed->value("--play"), nullptr);

  // With operands left at false, a bare word is an error, and the message quotes it.
  const auto refused = parseArguments({"stray"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "unexpected argument 'stray'");
}

// Each program's answer to a command line: status, stdout, stderr.
struct Case {
  std::string program;
  std::vector<std::string> arguments;
  int status;
  std::string output;  // a prefix of stdout
  std::string error;   // all of stderr
};

// Builds the whole stderr of a refused command line. For program "p" and message "m" it is "p: m",
// a newline, then "Try 'p --help'." and a final newline.
std::string refusal(const std::string& program, const std::string& message) {
  return program + ": " + message + "\nTry '" + program + " --help'.\n";
}

std::vector<Case> cases() {
  const std::string bridge = "cuewright-sync-bridge", sim = "cuewright-daw-sim",
                    host = "cuewright-native-host", relay = "cuewright-event-relay";
  std::vector<Case> table;
  // Six rows for each program: two spellings of version, two of help and two unknown options, so
  // 24 rows before the particular ones.
  for (const auto& program : {bridge, sim, host, relay}) {
    const std::string& name = program;
    for (const char* version : {"--version", "-V"}) {
      table.push_back({name, {version}, 0, program + " 1.0.0\n", ""});
    }
    for (const char* help : {"--help", "-h"}) {
      table.push_back({name, {help}, 0, "Usage: " + program, ""});
    }
    // A refusal exits with 2 and keeps stdout empty, while version and help exit with 0 and keep
    // stderr empty.
    table.push_back({name, {"--bogus"}, 2, "", refusal(program, "unrecognized option '--bogus'")});
    table.push_back({name, {"-x"}, 2, "", refusal(program, "unrecognized option '-x'")});
  }
  // Shared by the refused and the missing value rows below, so a change to the rates or to their
  // order is made once here.
  const std::string rates = "23.976, 24, 25, 29.97, 29.97df or 30";
  // A row that ends in --version or --help proves that the arguments before it were accepted: had
  // one been refused, the status would be 2 and stderr would hold the refusal. The program still
  // ends at once, without starting its real work.
  const std::vector<Case> particular = {
      // Values in either form; what is refused lists what is valid.
      {sim, {"--rate=25", "--version"}, 0, sim + " 1.0.0\n", ""},
      {sim,
       {"--rate", "31"},
       2,
       "",
       refusal(sim, "invalid value '31' for '--rate'; valid values are " + rates)},
      {sim,
       {"--rate=31"},
       2,
       "",
       refusal(sim, "invalid value '31' for '--rate'; valid values are " + rates)},
      {sim, {"--rate"}, 2, "", refusal(sim, "option '--rate' needs a value: " + rates)},
      {sim, {"--quiet=yes"}, 2, "", refusal(sim, "option '--quiet' takes no value")},
      {sim, {"stray"}, 2, "", refusal(sim, "unexpected argument 'stray'")},
      {bridge, {"--midi=loopback", "--version"}, 0, bridge + " 1.0.0\n", ""},
      {bridge,
       {"--midi", "alsa"},
       2,
       "",
       refusal(bridge, "invalid value 'alsa' for '--midi'; valid values are jack or loopback")},
      {bridge,
       {"--midi=alsa"},
       2,
       "",
       refusal(bridge, "invalid value 'alsa' for '--midi'; valid values are jack or loopback")},
      {bridge,
       {"--demo", "--midi=jack"},
       2,
       "",
       refusal(bridge, "--demo runs on the loopback MIDI ports, not --midi jack")},
      // The hosts take what browsers pass beside their own options.
      {host,
       {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/", "--help"},
       0,
       "Usage: " + host,
       ""},
      {relay, {"--parent-window=0", "--version"}, 0, relay + " 1.0.0\n", ""},
      {relay,
       {"/usr/lib/mozilla/native-messaging-hosts/com.cuewright.syncbridge.events.json",
        "sync-bridge@cuewright.com", "--verbose"},
       2,
       "",
       refusal(relay, "unrecognized option '--verbose'")},
  };
  table.insert(table.end(), particular.begin(), particular.end());
  return table;
}

// Maps a program's name to the path of the built executable. A name that matches none of the first
// three gives the relay, so a fifth program needs a line of its own here.
std::string pathOf(const std::string& program) {
  if (program == "cuewright-sync-bridge") return CUEWRIGHT_SYNC_BRIDGE;
  if (program == "cuewright-daw-sim") return CUEWRIGHT_DAW_SIM;
  if (program == "cuewright-native-host") return CUEWRIGHT_NATIVE_HOST;
  return CUEWRIGHT_EVENT_RELAY;
}

TEST(CommandLines, TheFourProgramsFollowTheConventions) {
  for (const auto& c : cases()) {
    std::string line = c.program;
    for (const auto& argument : c.arguments) line += " " + argument;
    // Puts the full command line into each failure message, since all rows share the same
    // expectations below.
    SCOPED_TRACE(line);
    ProcessOptions options{.arguments = {pathOf(c.program)},
                           .input = Stream::null,
                           .output = Stream::pipe,
                           .error = Stream::pipe};
    options.arguments.insert(options.arguments.end(), c.arguments.begin(), c.arguments.end());
    // Nothing here may reach a JACK server or a container.
    options.set("JACK_NO_START_SERVER", "1").set("CUEWRIGHT_GROUP_CONTAINER", "");
    ChildProcess process(options);
    const auto result = process.communicate("");
    EXPECT_EQ(result.status, c.status);
    // Any text starts with an empty prefix, so a row that expects no output needs the exact
    // comparison to prove anything.
    if (c.output.empty()) {
      EXPECT_EQ(result.output, "");
    } else {
      EXPECT_THAT(result.output, StartsWith(c.output));
    }
    EXPECT_EQ(result.error, c.error);
  }
}

}  // namespace
}  // namespace cuewright::testing
