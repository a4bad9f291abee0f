#pragma once

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "ScopedEnvironment.h"
#include "WaitUntil.h"
#include "platform/linux/jack/JackMidiBackend.h"
#include "platform/linux/jack/SpscByteRing.h"

namespace cuewright::testing {

using Bytes = std::vector<std::uint8_t>;

// True when JACK_DEFAULT_SERVER names a server that accepts clients.
bool jackServerReachable();

#define REQUIRE_JACK_SERVER()                                                   \
  do {                                                                          \
    if (!::cuewright::testing::jackServerReachable())                           \
      GTEST_SKIP() << "no JACK server reachable; run under tools/with-jack.sh"; \
  } while (false)

// Whether an open failed only because the server answered late: a server
// starved of the processor takes longer than libjack waits, and the client
// gives up with JackServerError although nothing is wrong.
inline bool answeredLate(std::int32_t status) {
  return (status & JackServerError) != 0;
}
template <typename Result>
requires requires(const Result& r) {
  r.error().code;
}
bool answeredLate(const Result& result) {
  return !result.hasValue() && answeredLate(result.error().code);
}

// Runs `open` (giving a Result with a JACK status as its error code, or a
// status) again while the server answered late, within the wait bound.
template <typename Open>
auto openDespiteASlowServer(Open&& open) -> decltype(open()) {
  auto result = open();
  const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
  while (answeredLate(result) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    result = open();
  }
  return result;
}

// An independent JACK client standing where the workstation would: its
// output feeds the bridge's destination, the bridge's source feeds its input.
class JackPeer {
 public:
  struct Event {
    Bytes bytes;
    std::uint64_t seenUptimeNs = 0;  // CLOCK_MONOTONIC at the cycle that carried it
    std::uint64_t cycle = 0;
    std::uint32_t offset = 0;
  };

  static std::unique_ptr<JackPeer> open(const std::string& name);
  ~JackPeer();

  jack_client_t* jack() const { return jack_; }
  std::string inputName() const;
  std::string outputName() const;

  // Connects both ways to the bridge's ports and waits until the new graph
  // has carried a few cycles.
  bool connectToBridge();

  // Process cycles this client has run so far, and a wait for `count` more:
  // JACK time, which a loaded machine stretches but never skips.
  std::uint64_t cycles() const { return cycles_.load(); }
  std::uint64_t cyclesPerSecond() const;
  bool waitForCycles(std::uint64_t count, std::chrono::milliseconds bound = kWaitBound) const;

  // Cycles the server reported late so far. In such a cycle a client may run
  // on stale buffers: MIDI of the cycle before is seen again, or a cycle's
  // MIDI is lost, whatever the bridge does.
  std::uint64_t xruns() const { return xruns_.load(); }

  // All events are written in one cycle, a few frames apart, in order.
  bool sendInOneCycle(const std::vector<Bytes>& events);
  bool send(const Bytes& event) { return sendInOneCycle({event}); }

  // CLOCK_MONOTONIC as the process callback that wrote the last batch began.
  std::uint64_t lastBatchUptimeNs() const { return lastBatchUptimeNs_.load(); }
  // Frames between the events of one batch.
  static constexpr jack_nframes_t kEventSpacing = 4;

  // Received events so far (collected from the real-time thread).
  std::vector<Event> received();
  bool waitForEvents(std::size_t count, std::chrono::milliseconds bound = kWaitBound);
  // In the server's port order, which is not the order of registration: a
  // closed client's port numbers are taken again once the server frees them.
  std::vector<std::string> portNames(const char* pattern) const;

 private:
  JackPeer() = default;
  static int process(jack_nframes_t frames, void* arg);
  static int xrun(void* arg);
  void collect();

  jack_client_t* jack_ = nullptr;
  jack_port_t* in_ = nullptr;
  jack_port_t* out_ = nullptr;
  jackmidi::SpscByteRing toSend_{256 * 1024};
  jackmidi::SpscByteRing seen_{1024 * 1024};
  std::atomic<std::uint64_t> cycles_{0};
  std::atomic<std::uint64_t> xruns_{0};
  std::atomic<std::uint64_t> lastBatchUptimeNs_{0};
  std::mutex sendMutex_;
  std::mutex collectMutex_;
  std::vector<Event> received_;
};

// After a failed test, says how many late cycles the peer saw: MIDI lost or
// repeated in those is the server's doing.
void explainFailureByXruns(const JackPeer& peer);

// The back end with a client of a name of its own and a peer client beside
// it, for tests below the MIDI ports.
struct BackendAndPeer {
  ~BackendAndPeer() {
    if (peer) explainFailureByXruns(*peer);
  }
  // Opens the client and the peer; a failed assertion when either fails.
  void open(const std::string& name);
  std::string port(const std::string& name) const { return clientName + ":" + name; }
  // Connects the client's port (an input from the peer's output, an output to
  // the peer's input), and waits until the new graph has carried a few cycles.
  bool connect(const std::string& name, bool isInput) const;

  std::shared_ptr<JackMidiBackend> backend = std::make_shared<JackMidiBackend>();
  std::string clientName;
  MidiHandle client = 0;
  std::unique_ptr<JackPeer> peer;
};

// The period and scheduling of the servers the tests start: tools/with-jack.sh's.
std::string serverPeriod();
std::string serverScheduling();

// A JACK server of its own, for tests that start or kill one.
class PrivateJackServer {
 public:
  explicit PrivateJackServer(std::string name) : name_(std::move(name)) {}
  ~PrivateJackServer() { stop(); }
  const std::string& name() const { return name_; }
  // True once the server accepts clients.
  bool start();
  // Sends the signal and waits for the server to end (killing it if it
  // outlives the bound).
  void kill(int signal);
  void stop();
  bool running() const { return server_.has_value(); }

 private:
  std::string name_;
  std::optional<ChildProcess> server_;
  bool killed_ = false;
};

}  // namespace cuewright::testing
