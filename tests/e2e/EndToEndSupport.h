#pragma once

// The whole chain as a user runs it: a page's commands through
// cuewright-native-host, the headless bridge, the workstation simulator on
// a JACK graph (jackd or PipeWire), and the events back through
// cuewright-event-relay.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "BridgeProcessSupport.h"
#include "timecode/CWTimecodeMath.h"

namespace cuewright::testing {

using namespace std::chrono_literals;
using Environment = std::vector<std::pair<std::string, std::string>>;

// A MIDI message or an event a loaded server lost is made up for by sending
// the command again after this long without the answer.
inline constexpr auto kResendInterval = 3s;

// One of the six frame rates: the simulator's name for it, the timebase the
// page configures, and three positions valid at it.
struct Rate {
  const char* simName;
  CWTimebase timebase;
  const char* locateTo;
  const char* pauseAt;
  const char* stopAt;
};

inline const Rate kRates[] = {
    {"23.976", CWTimebase::fps23976, "01:00:00:00", "01:00:10:00", "02:00:00:00"},
    {"24", CWTimebase::fps24, "01:00:00:00", "01:00:10:00", "02:00:00:00"},
    {"25", CWTimebase::fps25, "01:00:00:00", "01:00:10:00", "02:00:00:00"},
    {"29.97", CWTimebase::fps2997NDF, "01:00:00:00", "01:00:10:00", "02:00:00:00"},
    {"29.97df", CWTimebase::fps2997DF, "01:00:00;00", "01:00:10;00", "02:00:00;00"},
    {"30", CWTimebase::fps30, "01:00:00:00", "01:00:10:00", "02:00:00:00"},
};

inline json::Json timebaseJson(const CWTimebase& timebase) {
  return {{"numerator", timebase.numerator},
          {"denominator", timebase.denominator},
          {"nominal", timebase.nominal},
          {"dropFrame", timebase.dropFrame}};
}

// The frame number of an event's timecode at the rate, or nothing.
inline std::optional<std::int64_t> frameOf(const BridgeEvent& event, const CWTimebase& timebase) {
  if (!event.timecode) return std::nullopt;
  const auto timecode = CWTimecode::parse(*event.timecode, timebase);
  if (!timecode) return std::nullopt;
  const auto frame = CWTimecodeMath::tcToFrameNumber(*timecode, timebase);
  if (!frame) return std::nullopt;
  return *frame;
}

inline std::int64_t frameOf(const char* text, const CWTimebase& timebase) {
  return CWTimecodeMath::tcToFrameNumber(CWTimecode::parse(text, timebase).value(), timebase)
      .value();
}

// A program of the JACK tools (or any) run to its end with the environment,
// within 10 s: libjack can hang in a client's close, and a listing that hangs
// must not use up the wait it is polled in.
inline Communication runTool(std::vector<std::string> arguments, const Environment& environment) {
  ProcessOptions options{.arguments = std::move(arguments)};
  for (const auto& [name, value] : environment) options.set(name, value);
  options.output = Stream::pipe;
  options.error = Stream::null;
  ChildProcess tool(options);
  return tool.communicate("", std::chrono::seconds(10));
}

// Both of the simulator's connections to the bridge exist, as jack_lsp -c
// lists them.
inline bool simulatorConnected(const Environment& environment,
                               const std::string& simName = "cuewright-daw-sim") {
  const auto listing = runTool({"jack_lsp", "-c"}, environment);
  if (listing.status != 0) return false;
  const std::string bridgeIn = "Cuewright Dave Rudira:Cuewright Sync In (PT \u2192 CW)";
  const std::string simIn = simName + ":MMC in";
  bool fromSim = false;
  bool toSim = false;
  std::string port;
  std::string line;
  std::istringstream lines(listing.output);
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (line[0] != ' ') {
      port = line;
      continue;
    }
    const std::string peer = line.substr(line.find_first_not_of(' '));
    if (port == simName + ":MTC out" && peer == bridgeIn) fromSim = true;
    if (port == simIn && peer.starts_with("Cuewright Dave Rudira:Cuewright Sync Out")) toSim = true;
  }
  return fromSim && toSim;
}

// The bridge's ports on the graph.
inline std::vector<std::string> bridgePortsOn(const Environment& environment) {
  std::vector<std::string> ports;
  std::string line;
  std::istringstream lines(runTool({"jack_lsp"}, environment).output);
  while (std::getline(lines, line)) {
    if (line.starts_with("Cuewright Dave Rudira")) ports.push_back(line);
  }
  return ports;
}

// The workstation simulator as a child process, connected to the bridge.
inline std::unique_ptr<ChildProcess> startSimulator(std::vector<std::string> arguments,
                                                    const Environment& environment) {
  arguments.insert(arguments.begin(), {CUEWRIGHT_DAW_SIM, "--connect", "--quiet"});
  ProcessOptions options{.arguments = std::move(arguments)};
  for (const auto& [name, value] : environment) options.set(name, value);
  options.output = Stream::null;
  return std::make_unique<ChildProcess>(options);
}

// The page's side: commands through one long-lived native host, events
// through the relay, every event kept in arrival order.
class Page {
 public:
  explicit Page(const std::filesystem::path& container) : host_(container), relay_(container) {}

  std::vector<BridgeEvent> events;

  // The next event that satisfies `done`, read within the bound; every event
  // read on the way is kept.
  std::optional<BridgeEvent> waitFor(const std::function<bool(const BridgeEvent&)>& done,
                                     std::chrono::milliseconds bound = kWaitBound) {
    const auto limit = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          limit - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto event = relay_.next(left);
      if (!event) return std::nullopt;
      events.push_back(*event);
      if (done(*event)) return event;
    }
  }

  // The relay is connected once the bridge's status reaches it.
  bool connected() {
    return waitFor([](const BridgeEvent& e) { return e.type == "status"; }).has_value();
  }

  // Sends the message through the host; true when it was queued.
  bool send(const json::Json& message) {
    const auto reply = host_.send(message);
    return reply && reply->value("ok", false) && reply->value("phase", "") == "queued";
  }

  // Configures the mode at the rate; the bridge's "configured" answer.
  std::optional<BridgeEvent> configure(const std::string& mode, const CWTimebase& timebase) {
    const std::string requestId = "cfg-" + std::to_string(++requests_);
    json::Json message = {{"type", "configure"},
                          {"mode", mode},
                          {"clientId", kClient},
                          {"sessionId", kSession},
                          {"requestId", requestId},
                          {"protocolVersion", 2},
                          {"timebase", timebaseJson(timebase)}};
    if (!send(message)) return std::nullopt;
    return waitFor(
        [&](const BridgeEvent& e) { return e.type == "configured" && e.requestId == requestId; });
  }

  // Sends a transport command; its request identifier.
  std::optional<std::string> transport(const std::string& action, const std::string& timecode) {
    const std::string requestId = "req-" + std::to_string(++requests_);
    json::Json message = {
        {"type", "transport"},  {"action", action},        {"timecode", timecode},
        {"clientId", kClient},  {"sessionId", kSession},   {"requestId", requestId},
        {"protocolVersion", 2}, {"sequence", ++sequence_}, {"sentAtMs", wallMsNow()}};
    lastSentAt = events.size();
    if (!send(message)) return std::nullopt;
    return requestId;
  }

  // Sends the command, and again every kResendInterval while no event
  // satisfies `done`; the event that did, within the bound.
  std::optional<BridgeEvent> drive(const std::string& action, const std::string& timecode,
                                   const std::function<bool(const BridgeEvent&)>& done,
                                   std::chrono::milliseconds bound = kWaitBound) {
    const auto limit = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < limit) {
      if (!transport(action, timecode)) return std::nullopt;
      if (auto event = waitFor(done, kResendInterval)) return event;
    }
    return std::nullopt;
  }

  // The results of the transport command with this request identifier.
  std::vector<BridgeEvent> resultsOf(const std::string& requestId) const {
    std::vector<BridgeEvent> results;
    for (const auto& e : events) {
      if (e.type == "command-result" && e.requestId == requestId) results.push_back(e);
    }
    return results;
  }

  // Where events of the last command sent begin in `events`.
  std::size_t lastSentAt = 0;

  static constexpr const char* kClient = "tab-e2e";
  static constexpr const char* kSession = "session-e2e";

 private:
  OpenHost host_;
  Relay relay_;
  int requests_ = 0;
  std::int64_t sequence_ = 0;
};

inline bool isMtc(const BridgeEvent& e) {
  return e.type == "mtc";
}

// The simulator at the rate, once both its connections to the bridge exist;
// nothing when they never did. A server starved of the processor may answer
// the simulator's open too late (it ends then), so it is started again.
inline std::unique_ptr<ChildProcess> startConnectedSimulator(const Rate& rate,
                                                             std::vector<std::string> extra,
                                                             const Environment& environment) {
  extra.insert(extra.begin(), {"--rate", rate.simName});
  auto simulator = startSimulator(extra, environment);
  const bool connected = waitUntil([&] {
    if (!simulator->running()) simulator = startSimulator(extra, environment);
    return simulatorConnected(environment);
  });
  if (!connected) return nullptr;
  return simulator;
}

// What driving the transport gave: the play results, and the locate round
// trips they carried.
struct TransportRun {
  int playsSent = 0;
  std::vector<double> roundTrips;
};

// With the simulator at the rate connected: the page becomes master at the
// rate and locates, plays, pauses and stops, and the clock the simulator
// sends back follows each step.
inline void driveTheTransport(Page& page, const Rate& rate, TransportRun& run) {
  page.events.clear();
  const auto configured = page.configure("cuewright-master", rate.timebase);
  ASSERT_TRUE(configured && configured->ok == true);
  const CWTimebase& tb = rate.timebase;
  const auto fullFrameAt = [&](const char* text) {
    return [&tb, frame = frameOf(text, tb)](const BridgeEvent& e) {
      return isMtc(e) && e.source == "full-frame" && frameOf(e, tb) == frame;
    };
  };

  // Locate: the simulator reports the position with a full frame.
  const auto located = page.drive("locate", rate.locateTo, fullFrameAt(rate.locateTo));
  ASSERT_TRUE(located) << "no full frame at " << rate.locateTo;
  EXPECT_EQ(located->running, false);

  // Play from there: quarter frames that advance from the located position.
  const std::int64_t from = frameOf(rate.locateTo, tb);
  const auto rolled = page.drive("play", rate.locateTo, [&](const BridgeEvent& e) {
    return isMtc(e) && e.source == "quarter-frame" && frameOf(e, tb) > from + 6;
  });
  ASSERT_TRUE(rolled) << "the clock did not roll";
  std::vector<std::int64_t> frames;
  for (std::size_t i = page.lastSentAt; i < page.events.size(); ++i) {
    const auto& e = page.events[i];
    if (isMtc(e) && e.source == "quarter-frame") {
      EXPECT_EQ(e.running, true);
      frames.push_back(frameOf(e, tb).value_or(-1));
    }
  }
  ASSERT_GE(frames.size(), 2u);
  EXPECT_GE(frames.front(), from);
  EXPECT_TRUE(std::is_sorted(frames.begin(), frames.end())) << "the position never goes back";
  EXPECT_LT(frames.front(), frames.back());

  // Pause and stop locate too: a full frame at each place, the clock still.
  const auto paused = page.drive("pause", rate.pauseAt, fullFrameAt(rate.pauseAt));
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->running, false);
  ASSERT_TRUE(page.drive("stop", rate.stopAt, fullFrameAt(rate.stopAt)));

  bool played = false;
  for (const auto& e : page.events) {
    if (e.type != "command-result") continue;
    EXPECT_EQ(e.ok, true) << e.message.value_or("");
    if (e.phase == "play-sent") {
      played = true;
      if (e.roundTripMs) run.roundTrips.push_back(*e.roundTripMs);
    }
  }
  run.playsSent += played ? 1 : 0;
}

// The play result goes out 90 ms after the locate, so a server slower to
// answer leaves it without a figure; a loaded machine may do that every
// time. Plays again, up to ten times, until one result carries it.
inline void playUntilARoundTrip(Page& page, const Rate& rate, TransportRun& run) {
  ASSERT_TRUE(page.configure("cuewright-master", rate.timebase));
  for (int attempt = 0; attempt < 10 && run.roundTrips.empty(); ++attempt) {
    page.transport("play", rate.locateTo);
    const auto played =
        page.waitFor([](const BridgeEvent& e) { return e.phase == "play-sent"; }, kResendInterval);
    if (played && played->roundTripMs) run.roundTrips.push_back(*played->roundTripMs);
  }
}

inline void expectRoundTrips(const TransportRun& run) {
  EXPECT_FALSE(run.roundTrips.empty()) << "no play result carried a locate round trip";
  for (const double ms : run.roundTrips) {
    EXPECT_GT(ms, 0.0);
    EXPECT_LT(ms, 30'000.0);
  }
}

}  // namespace cuewright::testing
