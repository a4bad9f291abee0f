// End to end over a real JACK server: the MIDI ports' send and receive paths
// against an independent JACK client. Run it under tools/with-jack.sh.
//
//   send:    MidiPorts::send() until the peer's process callback sees the event
//   receive: the peer's process callback writing an event until the owner's
//            onMMC runs on the main thread (a thread with a work queue)
//
//   mtc time: 25 fps quarter frames written by a peer at known frame times;
//            for each position, its "mtc" timestampMs (the floor of
//            receivedAt in ms) and its receivedUptimeNs against the frame
//            time of the piece that completed it, on the same two clocks
//
// Each latency figure is printed beside the bare JACK anchor's (JackAnchor.h),
// measured first in the same run on the same server.
//
//   tools/with-jack.sh build/default/bin/bench-jack-latency [samples] [mtc seconds]
#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "JackAnchor.h"
#include "midi/codec/MTCCodec.h"
#include "midi/ports/MidiPorts.h"
#include "platform/linux/jack/JackMidiBackend.h"
#include "platform/linux/jack/SpscByteRing.h"
#include "support/Clock.h"
#include "timecode/CWTimecodeMath.h"

namespace cuewright {
namespace {

using namespace std::chrono_literals;

// The main thread of the harness: one thread running posted work in order.
class QueueMainThread final : public MainThreadScheduler {
 public:
  QueueMainThread() : thread_([this] { run(); }) {}
  ~QueueMainThread() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  void post(std::function<void()> work) override {
    {
      std::lock_guard lock(mutex_);
      work_.push_back(std::move(work));
    }
    wake_.notify_one();
  }
  TaskHandle postAfter(std::chrono::nanoseconds delay, std::function<void()> work) override {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::thread([this, delay, flag, work = std::move(work)]() mutable {
      std::this_thread::sleep_for(delay);
      if (!flag->load()) post(std::move(work));
    }).detach();
    return TaskHandle(flag);
  }
  // These harnesses watch no descriptors.
  std::unique_ptr<ReadableWatch> watchReadable(int, std::function<void()>) override {
    return nullptr;
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !work_.empty(); });
        if (work_.empty()) return;
        work = std::move(work_.front());
        work_.pop_front();
      }
      work();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> work_;
  bool stopping_ = false;
  std::thread thread_;
};

const std::vector<std::uint8_t> kStop = {0xF0, 0x7F, 0x7F, 0x06, 0x01, 0xF7};

// The independent client: time stamps what it receives, and writes one MMC
// Stop when asked, time stamping the cycle it was written in.
struct Peer {
  jack_client_t* jack = nullptr;
  jack_port_t* in = nullptr;
  jack_port_t* out = nullptr;
  std::atomic<std::uint64_t> lastSeenNs{0};
  std::atomic<std::uint64_t> seenCount{0};
  std::atomic<bool> writeRequested{false};
  std::atomic<std::uint64_t> writtenNs{0};

  static int process(jack_nframes_t frames, void* arg) {
    auto& peer = *static_cast<Peer*>(arg);
    const std::uint64_t now = SystemClock::instance().uptimeNs();
    void* inBuffer = jack_port_get_buffer(peer.in, frames);
    const jack_nframes_t count = jack_midi_get_event_count(inBuffer);
    if (count > 0) {
      peer.lastSeenNs.store(now);
      peer.seenCount.fetch_add(count);
    }
    void* outBuffer = jack_port_get_buffer(peer.out, frames);
    jack_midi_clear_buffer(outBuffer);
    if (peer.writeRequested.exchange(false)) {
      jack_midi_event_write(outBuffer, 0, kStop.data(), kStop.size());
      peer.writtenNs.store(now);
    }
    return 0;
  }
};

std::int64_t wallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A workstation rolling at 25 fps: one quarter frame every 480 samples at
// 48 kHz, each at its exact frame offset. For the piece completing each set
// it notes that frame's time on the uptime and the wall clocks, laid off
// from the two clocks read with JACK's as the cycle begins.
struct ClockPeer {
  static constexpr std::int64_t kFirstFrame = 90'000;  // 01:00:00:00 at 25 fps
  jack_client_t* jack = nullptr;
  jack_port_t* out = nullptr;
  std::atomic<bool> rolling{false};
  std::uint64_t samplesPerPiece = 0;
  std::uint64_t elapsed = 0, nextPiece = 0;
  std::int64_t frame = kFirstFrame;
  int piece = 0;
  std::vector<std::uint64_t> writtenUptimeNs;  // by set
  std::vector<std::int64_t> writtenWallNs;
  std::atomic<std::size_t> sets{0};

  static int process(jack_nframes_t frames, void* arg) {
    auto& peer = *static_cast<ClockPeer*>(arg);
    const jack_time_t jackNow = jack_get_time();
    const std::uint64_t uptime = SystemClock::instance().uptimeNs();
    const std::int64_t wall = wallNs();
    const jack_nframes_t first = jack_last_frame_time(peer.jack);
    void* buffer = jack_port_get_buffer(peer.out, frames);
    jack_midi_clear_buffer(buffer);
    if (!peer.rolling.load()) peer.nextPiece = peer.elapsed + frames;
    for (; peer.rolling.load() && peer.nextPiece < peer.elapsed + frames;
         peer.nextPiece += peer.samplesPerPiece) {
      const auto offset = static_cast<jack_nframes_t>(peer.nextPiece - peer.elapsed);
      const auto message = MTCCodec::quarterFrameMessage(
          peer.piece, CWTimecodeMath::frameNumberToTc(peer.frame, CWTimebase::fps25),
          CWTimebase::fps25);
      jack_midi_event_write(buffer, offset, message.data(), message.size());
      if (peer.piece == 7) {
        const std::size_t set = peer.sets.load();
        const auto fromNowNs = 1000 * static_cast<std::int64_t>(
                                          jack_frames_to_time(peer.jack, first + offset) - jackNow);
        if (set < peer.writtenUptimeNs.size()) {
          peer.writtenUptimeNs[set] = uptime + fromNowNs;
          peer.writtenWallNs[set] = wall + fromNowNs;
        }
        peer.sets.store(set + 1);
        peer.frame += 2;
      }
      peer.piece = (peer.piece + 1) % 8;
    }
    peer.elapsed += frames;
    return 0;
  }
};

struct Figures {
  double p50, p99, max, mean;
};

Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  auto at = [&](double q) { return ms[static_cast<std::size_t>(q * (ms.size() - 1))]; };
  return {at(0.50), at(0.99), ms.back(), sum / ms.size()};
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

int run(int samples, int mtcSeconds) {
  cw_anchor_figures anchor{};
  if (cw_jack_anchor_run(samples, &anchor) != 0) {
    std::fprintf(stderr,
                 "bench-jack-latency: the anchor found no JACK server "
                 "(run it under tools/with-jack.sh)\n");
    return 1;
  }
  QueueMainThread mainThread;
  auto created = MidiPorts::create(std::make_shared<JackMidiBackend>(), mainThread);
  if (!created) {
    std::fprintf(stderr, "bench-jack-latency: %s (run it under tools/with-jack.sh)\n",
                 created.error().description.c_str());
    return 1;
  }
  auto bridge = std::move(created).value();
  std::atomic<std::uint64_t> handledNs{0};
  bridge->onMMC = [&](const ReceivedMMC&) { handledNs.store(SystemClock::instance().uptimeNs()); };

  Peer peer;
  jack_status_t status{};
  peer.jack = jack_client_open("cuewright-bench-peer", JackNoStartServer, &status);
  if (peer.jack == nullptr) {
    std::fprintf(stderr, "bench-jack-latency: cannot open the peer client (status %d)\n", status);
    return 1;
  }
  peer.in = jack_port_register(peer.jack, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  peer.out = jack_port_register(peer.jack, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  jack_set_process_callback(peer.jack, &Peer::process, &peer);
  jack_activate(peer.jack);

  const std::string client = kMidiClientName;
  const std::string bridgeIn = client + ":" + kMidiDestinationName;
  const std::string bridgeOut = client + ":" + kMidiSourceName;
  const std::string peerIn = jack_port_name(peer.in);
  const std::string peerOut = jack_port_name(peer.out);
  auto settle = [] { std::this_thread::sleep_for(50ms); };

  const double periodMs = 1000.0 * jack_get_buffer_size(peer.jack) /
                          static_cast<double>(jack_get_sample_rate(peer.jack));
  std::mt19937 random(7);
  std::uniform_int_distribution<int> phaseUs(0, static_cast<int>(periodMs * 1000 * 1.5));
  int lost = 0;

  auto measureSends = [&] {
    std::vector<double> ms;
    for (int i = 0; i < samples; ++i) {
      // Spread the sends over the phase of the cycle.
      std::this_thread::sleep_for(std::chrono::microseconds(phaseUs(random)));
      const std::uint64_t before = peer.seenCount.load();
      const std::uint64_t start = SystemClock::instance().uptimeNs();
      if (bridge->send(kStop).status != 0 ||
          !waitFor([&] { return peer.seenCount.load() > before; }, 2s)) {
        ++lost;
        continue;
      }
      ms.push_back((peer.lastSeenNs.load() - start) / 1e6);
    }
    return ms;
  };
  auto measureReceives = [&] {
    std::vector<double> ms;
    for (int i = 0; i < samples; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(phaseUs(random)));
      handledNs.store(0);
      peer.writtenNs.store(0);
      peer.writeRequested.store(true);
      if (!waitFor([&] { return handledNs.load() != 0 && peer.writtenNs.load() != 0; }, 2s)) {
        ++lost;
        continue;
      }
      ms.push_back((handledNs.load() - peer.writtenNs.load()) / 1e6);
    }
    return ms;
  };

  // One direction at a time: the bridge runs before the peer in the graph.
  jack_connect(peer.jack, bridgeOut.c_str(), peerIn.c_str());
  settle();
  const std::vector<double> sendMs = measureSends();
  jack_disconnect(peer.jack, bridgeOut.c_str(), peerIn.c_str());
  jack_connect(peer.jack, peerOut.c_str(), bridgeIn.c_str());
  settle();
  const std::vector<double> receiveMs = measureReceives();
  // Both ways, as with a workstation that feeds the bridge and listens to it:
  // JACK breaks the loop, so one of the two directions waits a cycle.
  jack_connect(peer.jack, bridgeOut.c_str(), peerIn.c_str());
  settle();
  const std::vector<double> loopSendMs = measureSends();

  jack_deactivate(peer.jack);
  jack_client_close(peer.jack);

  // The clock: what the owner is told of each position's time.
  std::vector<double> wallErrorMs, uptimeErrorMs;
  std::size_t within1Ms = 0, positions = 0;
  if (mtcSeconds > 0) {
    struct Seen {
      std::size_t set;
      std::int64_t timestampMs;
      std::uint64_t uptimeNs;
    };
    std::mutex seenMutex;
    std::vector<Seen> seen;
    bridge->setTimebaseHint(CWTimebase::fps25);
    bridge->onMTC = [&](const ReceivedMTC& received) {
      if (received.position.source != kMTCSourceQuarterFrame) return;
      const auto frame =
          CWTimecodeMath::tcToFrameNumber(received.position.timecode, received.position.timebase);
      // A set is reported two frames past the time it carries.
      if (!frame || *frame < ClockPeer::kFirstFrame + 2) return;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          received.receivedAt.time_since_epoch())
                          .count();
      std::lock_guard lock(seenMutex);
      seen.push_back({static_cast<std::size_t>((*frame - ClockPeer::kFirstFrame - 2) / 2), ms,
                      received.receivedUptimeNs});
    };
    ClockPeer clock;
    clock.jack = jack_client_open("cuewright-bench-clock", JackNoStartServer, &status);
    if (clock.jack == nullptr) return 1;
    clock.out = jack_port_register(clock.jack, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    clock.samplesPerPiece = jack_get_sample_rate(clock.jack) / (4 * 25);
    clock.writtenUptimeNs.resize(static_cast<std::size_t>(mtcSeconds + 5) * 13);
    clock.writtenWallNs.resize(clock.writtenUptimeNs.size());
    jack_set_process_callback(clock.jack, &ClockPeer::process, &clock);
    jack_activate(clock.jack);
    jack_connect(clock.jack, jack_port_name(clock.out), bridgeIn.c_str());
    settle();
    clock.rolling = true;
    std::this_thread::sleep_for(std::chrono::seconds(mtcSeconds));
    clock.rolling = false;
    std::this_thread::sleep_for(200ms);
    const std::size_t sets = std::min(clock.sets.load(), clock.writtenUptimeNs.size());
    jack_deactivate(clock.jack);
    jack_client_close(clock.jack);
    bridge->onMTC = nullptr;
    std::lock_guard lock(seenMutex);
    for (const Seen& s : seen) {
      if (s.set >= sets) continue;
      ++positions;
      const double wallError = static_cast<double>(s.timestampMs) -
                               static_cast<double>(clock.writtenWallNs[s.set]) / 1e6;
      wallErrorMs.push_back(wallError);
      if (std::abs(wallError) < 1.0) ++within1Ms;
      uptimeErrorMs.push_back(
          (static_cast<double>(s.uptimeNs) - static_cast<double>(clock.writtenUptimeNs[s.set])) /
          1e6);
    }
  }
  bridge.reset();

  if (sendMs.empty() || receiveMs.empty() || loopSendMs.empty()) {
    std::fprintf(stderr, "bench-jack-latency: no samples\n");
    return 1;
  }
  std::printf("JACK period %.3f ms; aim: within %.3f ms (one period + 0.2 ms)\n", periodMs,
              periodMs + 0.2);
  auto print = [](const char* what, const std::vector<double>& ms) {
    const Figures f = figures(ms);
    std::printf("%-52s n=%zu p50=%.3f ms p99=%.3f ms max=%.3f ms mean=%.3f ms\n", what, ms.size(),
                f.p50, f.p99, f.max, f.mean);
  };
  print("send (call -> peer's cycle sees the event)", sendMs);
  print("receive (peer's cycle writes -> owner's onMMC)", receiveMs);
  print("send, peer also feeding the bridge (a JACK loop)", loopSendMs);
  std::printf("anchor: send n=%d lost %d, receive n=%d lost %d\n", anchor.send.samples,
              anchor.send.lost, anchor.receive.samples, anchor.receive.lost);
  const Figures send = figures(sendMs), receive = figures(receiveMs);
  cw_anchor_print_beside("send", send.p50, send.p99, &anchor.send, anchor.periodMs);
  cw_anchor_print_beside("receive", receive.p50, receive.p99, &anchor.receive, anchor.periodMs);
  if (lost > 0) std::printf("lost or refused: %d\n", lost);
  if (!wallErrorMs.empty()) {
    std::printf(
        "mtc time, 25 fps for %d s: %zu of %zu positions' timestampMs within 1 ms of the "
        "frame time (aim: all)\n",
        mtcSeconds, within1Ms, positions);
    auto printSigned = [](const char* what, std::vector<double> ms) {
      std::sort(ms.begin(), ms.end());
      auto at = [&](double q) { return ms[static_cast<std::size_t>(q * (ms.size() - 1))]; };
      std::printf("%-52s min=%.3f ms p1=%.3f ms p50=%.3f ms p99=%.3f ms max=%.3f ms\n", what,
                  ms.front(), at(0.01), at(0.5), at(0.99), ms.back());
    };
    printSigned("timestampMs - frame time (wall clock)", wallErrorMs);
    printSigned("receivedUptimeNs - frame time (uptime clock)", uptimeErrorMs);
  }
  return 0;
}

}  // namespace
}  // namespace cuewright

int main(int argc, char** argv) {
  int samples = 2000;
  int mtcSeconds = argc > 2 ? std::atoi(argv[2]) : 20;
  if (argc > 1) {
    const std::string_view arg = argv[1];
    if (arg == "--help" || arg == "-h") {
      std::puts(
          "Usage: bench-jack-latency [samples] [mtc seconds]\n"
          "Send and receive latency of the MIDI ports over the JACK server named by\n"
          "JACK_DEFAULT_SERVER (e.g. under tools/with-jack.sh); 2000 samples each by default.\n"
          "Then the times of 25 fps MTC positions against their frame times, for\n"
          "20 s by default (0: none).");
      return 0;
    }
    samples = std::atoi(argv[1]);
    if (samples <= 0) {
      std::fprintf(stderr, "bench-jack-latency: samples must be a positive number\n");
      return 2;
    }
  }
  if (mtcSeconds < 0) {
    std::fprintf(stderr, "bench-jack-latency: mtc seconds must not be negative\n");
    return 2;
  }
  return cuewright::run(samples, mtcSeconds);
}
