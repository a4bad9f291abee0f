// End to end over a JACK server: the real headless bridge, a long-lived
// cuewright-native-host and a cuewright-event-relay, with a JACK client of
// the harness standing where the workstation would.
//   mtc     30 fps quarter frames into the bridge's input: from the cycle that
//           writes the piece completing a set until the relay's "mtc" frame
//           for that set is read from its stdout; over the same span the
//           bridge's CPU (share of one core) and its RSS at start and end
//   locate  a locate written to the host's stdin until the client's cycle
//           sees the MMC Locate on the bridge's output
//
// Both figures are printed beside the bare JACK anchor's (JackAnchor.h),
// measured first in the same run on the same server: the mtc path beside
// its receive direction, the locate beside its send direction.
//
//   tools/with-jack.sh --period 64 build/default/bin/bench-e2e [seconds] [locates]
#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "FrameHeader.h"
#include "JackAnchor.h"
#include "PipedProcess.h"
#include "ProcStat.h"
#include "TemporaryDirectory.h"
#include "midi/codec/MTCCodec.h"
#include "midi/ports/MidiPortNames.h"
#include "support/Clock.h"
#include "support/Json.h"
#include "timecode/CWTimecodeMath.h"

namespace cuewright {
namespace {

using namespace std::chrono_literals;
using namespace cuewright::testing;

const CWTimebase& kRate = CWTimebase::fps30;
constexpr std::int64_t kFirstFrame = 108'000;  // 01:00:00:00
constexpr std::uint8_t kLocate = 0x44;         // F0 7F dd 06 44 ...

std::uint64_t now() {
  return SystemClock::instance().uptimeNs();
}

// The workstation: sends MTC at its real pace while rolling, noting the
// cycle that completed each set, and notes each MMC Locate it receives.
struct Workstation {
  jack_client_t* jack = nullptr;
  jack_port_t* in = nullptr;
  jack_port_t* out = nullptr;

  std::atomic<bool> rolling{false};
  std::uint64_t samplesPerPiece = 0;
  std::uint64_t elapsed = 0, nextPiece = 0;  // in samples
  std::int64_t frame = kFirstFrame;
  int piece = 0;
  std::vector<std::uint64_t> setWrittenNs;  // by set, from kFirstFrame on
  std::atomic<std::size_t> sets{0};

  std::atomic<std::uint64_t> lastLocateNs{0};
  std::atomic<std::uint64_t> locates{0};
  std::atomic<int> xruns{0};  // late cycles: the server may drop or repeat their MIDI

  static int xrun(void* arg) {
    static_cast<Workstation*>(arg)->xruns.fetch_add(1);
    return 0;
  }

  static int process(jack_nframes_t frames, void* arg) {
    auto& ws = *static_cast<Workstation*>(arg);
    const std::uint64_t cycleNs = now();
    void* inBuffer = jack_port_get_buffer(ws.in, frames);
    for (jack_nframes_t i = 0, n = jack_midi_get_event_count(inBuffer); i < n; ++i) {
      jack_midi_event_t e;
      if (jack_midi_event_get(&e, inBuffer, i) == 0 && e.size > 4 && e.buffer[0] == 0xF0 &&
          e.buffer[4] == kLocate) {
        ws.lastLocateNs.store(cycleNs);
        ws.locates.fetch_add(1);
      }
    }
    void* outBuffer = jack_port_get_buffer(ws.out, frames);
    jack_midi_clear_buffer(outBuffer);
    if (!ws.rolling.load()) ws.nextPiece = ws.elapsed + frames;
    for (; ws.rolling.load() && ws.nextPiece < ws.elapsed + frames;
         ws.nextPiece += ws.samplesPerPiece) {
      const auto message = MTCCodec::quarterFrameMessage(
          ws.piece, CWTimecodeMath::frameNumberToTc(ws.frame, kRate), kRate);
      jack_midi_event_write(outBuffer, static_cast<jack_nframes_t>(ws.nextPiece - ws.elapsed),
                            message.data(), message.size());
      if (ws.piece == 7) {
        const std::size_t set = ws.sets.load();
        if (set < ws.setWrittenNs.size()) ws.setWrittenNs[set] = cycleNs;
        ws.sets.store(set + 1);
        ws.frame += 2;
      }
      ws.piece = (ws.piece + 1) % 8;
    }
    ws.elapsed += frames;
    return 0;
  }
};

// The relay's "mtc" frames: the set each reports, and when it was read.
struct Arrival {
  std::size_t set;
  std::uint64_t readNs;
};

// Reads the relay's stdout until it ends; the relay ends when the reader goes.
class RelayReader {
 public:
  explicit RelayReader(ChildProcess& relay)
      : relay_(relay), thread_([this, fd = relay.output()] {
          while (const auto body = readFrame(fd)) {
            const std::uint64_t at = now();
            ++frames;
            const auto message = json::parse(*body);
            if (!message) continue;
            const auto& payload = (*message)["userInfo"]["payload"];
            if (payload.value("type", "") == "command-result" &&
                payload.value("phase", "") == "complete") {
              ++completed;
            }
            if (payload.value("type", "") != "mtc" ||
                payload.value("source", "") != "quarter-frame") {
              continue;
            }
            const auto tc = CWTimecode::parse(payload.value("timecode", ""), kRate);
            if (!tc) continue;
            const auto frame = CWTimecodeMath::tcToFrameNumber(*tc, kRate);
            // A set is reported two frames past the time it carries.
            if (!frame || *frame < kFirstFrame + 2) continue;
            std::lock_guard lock(mutex_);
            arrivals_.push_back({static_cast<std::size_t>((*frame - kFirstFrame - 2) / 2), at});
          }
        }) {}
  ~RelayReader() {
    relay_.closeInput();
    thread_.join();
  }
  std::vector<Arrival> arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }
  std::atomic<int> frames{0};
  std::atomic<int> completed{0};  // command results

 private:
  ChildProcess& relay_;
  std::mutex mutex_;
  std::vector<Arrival> arrivals_;
  std::thread thread_;
};

using bench::piped;

// Writes the message to the host; when it was written, once the host has
// answered that it is queued.
std::optional<std::uint64_t> sendThroughHost(ChildProcess& host, json::Json message) {
  message.update({{"clientId", "tab"}, {"sessionId", "s"}, {"protocolVersion", 2}});
  const std::string bytes = framed(message.dump());
  const std::uint64_t written = now();
  if (!writeFully(host.input(), bytes.data(), bytes.size())) return std::nullopt;
  const auto reply = readFrame(host.output(), 10s);
  const auto parsed = reply ? json::parse(*reply) : std::nullopt;
  if (!parsed || parsed->value("phase", "") != "queued") return std::nullopt;
  return written;
}

bool configure(ChildProcess& host, const char* mode) {
  const json::Json timebase = {
      {"numerator", 30}, {"denominator", 1}, {"nominal", 30}, {"dropFrame", false}};
  return sendThroughHost(host, {{"type", "configure"},
                                {"mode", mode},
                                {"requestId", std::string("configure-") + mode},
                                {"timebase", timebase}})
      .has_value();
}

struct Percentiles {
  double p50 = 0, p99 = 0;
};

Percentiles print(const char* what, std::vector<double> ms, std::size_t lost) {
  if (ms.empty()) {
    std::printf("%s: no samples\n", what);
    return {};
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))];
  };
  std::printf("%s (n=%zu): p50 %.3f ms, p99 %.3f ms, max %.3f ms; lost %zu\n", what, ms.size(),
              at(0.5), at(0.99), ms.back(), lost);
  return {at(0.5), at(0.99)};
}

bool connect(Workstation& ws, const std::string& from, const std::string& to, bool on) {
  return (on ? jack_connect : jack_disconnect)(ws.jack, from.c_str(), to.c_str()) == 0;
}

int run(int seconds, int locates) {
  cw_anchor_figures anchor{};
  if (cw_jack_anchor_run(std::min(locates, 2000), &anchor) != 0) {
    std::fprintf(stderr, "bench-e2e: the anchor found no JACK server\n");
    return 1;
  }
  Workstation ws;
  jack_status_t status{};
  ws.jack = jack_client_open("cuewright-bench-workstation", JackNoStartServer, &status);
  if (ws.jack == nullptr) {
    std::fprintf(stderr, "bench-e2e: no JACK server (status %d); run it under tools/with-jack.sh\n",
                 static_cast<int>(status));
    return 1;
  }
  const jack_nframes_t period = jack_get_buffer_size(ws.jack);
  const jack_nframes_t sampleRate = jack_get_sample_rate(ws.jack);
  ws.samplesPerPiece = sampleRate / (4 * 30);
  ws.setWrittenNs.resize(static_cast<std::size_t>(seconds + 60) * 15);
  ws.in = jack_port_register(ws.jack, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  ws.out = jack_port_register(ws.jack, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  jack_set_process_callback(ws.jack, &Workstation::process, &ws);
  jack_set_xrun_callback(ws.jack, &Workstation::xrun, &ws);
  if (ws.in == nullptr || ws.out == nullptr || jack_activate(ws.jack) != 0) return 1;

  TemporaryDirectory container("cwbench");
  ProcessOptions bridgeOptions =
      piped({CUEWRIGHT_SYNC_BRIDGE, "--headless", "--midi", "jack"}, container.path());
  bridgeOptions.input = Stream::null;
  bridgeOptions.output = Stream::null;
  ChildProcess bridge(bridgeOptions);
  const std::string bridgeIn = std::string(kMidiClientName) + ":" + kMidiDestinationName;
  const std::string bridgeOut = std::string(kMidiClientName) + ":" + kMidiSourceName;
  const std::string wsIn = jack_port_name(ws.in), wsOut = jack_port_name(ws.out);
  ChildProcess relay(piped({CUEWRIGHT_EVENT_RELAY, "chrome-extension://bench/"}, container.path()));
  ChildProcess host(piped({CUEWRIGHT_NATIVE_HOST, "chrome-extension://bench/"}, container.path()));
  RelayReader reader(relay);
  if (!waitUntil([&] { return jack_port_by_name(ws.jack, bridgeIn.c_str()) != nullptr; }) ||
      !waitUntil([&] { return reader.frames.load() > 0; })) {
    std::fprintf(stderr, "bench-e2e: the bridge has no JACK ports or the relay no events\n");
    return 1;
  }
  std::printf("JACK period %u frames (%.3f ms) at %u Hz; %u cores\n", period,
              1000.0 * period / sampleRate, sampleRate, std::thread::hardware_concurrency());

  // MTC: one direction only, so the graph runs the workstation before the
  // bridge in every cycle.
  if (!connect(ws, wsOut, bridgeIn, true) || !configure(host, "protools-master")) return 1;
  ws.rolling = true;
  if (!waitUntil([&] { return !reader.arrivals().empty(); })) return 1;
  std::this_thread::sleep_for(1s);
  const std::size_t firstSet = ws.sets.load();
  const long long ticks0 = bench::cpuTicks(bridge.pid());
  const long long rss0 = bench::statusKb(bridge.pid(), "VmRSS");
  const long long anon0 = bench::statusKb(bridge.pid(), "RssAnon");  // the rest is mostly JACK's
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long long ticks1 = bench::cpuTicks(bridge.pid());
  const long long rss1 = bench::statusKb(bridge.pid(), "VmRSS");
  const long long anon1 = bench::statusKb(bridge.pid(), "RssAnon");
  const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const std::size_t lastSet = std::min(ws.sets.load(), ws.setWrittenNs.size());
  std::this_thread::sleep_for(500ms);  // the last sets' frames
  ws.rolling = false;
  std::vector<double> mtcMs;
  for (const Arrival& a : reader.arrivals()) {
    if (a.set >= firstSet && a.set < lastSet) {
      mtcMs.push_back(static_cast<double>(a.readNs - ws.setWrittenNs[a.set]) / 1e6);
    }
  }
  const std::size_t sent = lastSet - firstSet;
  const Percentiles mtc = print("piece completing a set written -> relay's \"mtc\" frame read",
                                mtcMs, sent - std::min(mtcMs.size(), sent));
  std::printf(
      "bridge following 30 fps MTC for %.0f s, relay connected: CPU %.2f %% of one core; "
      "RSS %.1f MB at start, %.1f MB at end (anonymous %.1f MB, %.1f MB)\n",
      span, 100.0 * static_cast<double>(ticks1 - ticks0) / ::sysconf(_SC_CLK_TCK) / span,
      rss0 / 1024.0, rss1 / 1024.0, anon0 / 1024.0, anon1 / 1024.0);

  // Locate: the other direction only, the bridge before the workstation.
  connect(ws, wsOut, bridgeIn, false);
  if (!connect(ws, bridgeOut, wsIn, true) || !configure(host, "cuewright-master")) return 1;
  std::this_thread::sleep_for(1s);  // past the stop watch of the clock that stopped
  std::mt19937 random(7);
  std::uniform_int_distribution<int> pauseUs(2000,
                                             2000 + static_cast<int>(1.5e6 * period / sampleRate));
  std::vector<double> locateMs;
  std::size_t lost = 0;
  for (int i = 0; i < locates; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(random)));
    const std::uint64_t before = ws.locates.load();
    const auto written = sendThroughHost(host, {{"type", "transport"},
                                                {"action", "locate"},
                                                {"timecode", "01:00:00:00"},
                                                {"requestId", "locate-" + std::to_string(i)},
                                                {"sequence", i + 1},
                                                {"sentAtMs", SystemClock::instance().wallMs()}});
    if (!written) return 1;
    if (!waitUntil([&] { return ws.locates.load() > before; }, 2s)) {
      ++lost;
      continue;
    }
    locateMs.push_back(static_cast<double>(ws.lastLocateNs.load() - *written) / 1e6);
  }
  const Percentiles locate =
      print("host frame written -> MMC Locate seen by the JACK client", locateMs, lost);
  std::this_thread::sleep_for(500ms);
  std::printf("locates the bridge reported sent: %d; xruns during the run: %d\n",
              reader.completed.load(), ws.xruns.load());
  std::printf("anchor: send n=%d lost %d, receive n=%d lost %d\n", anchor.send.samples,
              anchor.send.lost, anchor.receive.samples, anchor.receive.lost);
  cw_anchor_print_beside("quarter frame -> relay's \"mtc\" beside the receive anchor", mtc.p50,
                         mtc.p99, &anchor.receive, anchor.periodMs);
  cw_anchor_print_beside("host frame -> MMC Locate beside the send anchor", locate.p50, locate.p99,
                         &anchor.send, anchor.periodMs);

  host.closeInput();
  const auto exited = bridge.terminate();
  jack_deactivate(ws.jack);
  jack_client_close(ws.jack);
  return exited == 0 ? 0 : 1;
}

}  // namespace
}  // namespace cuewright

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int locates = argc > 2 ? std::atoi(argv[2]) : 2000;
  if (seconds <= 0 || locates <= 0) {
    std::fprintf(stderr, "usage: bench-e2e [seconds of MTC, 60] [locates, 2000]\n");
    return 2;
  }
  return cuewright::run(seconds, locates);
}
