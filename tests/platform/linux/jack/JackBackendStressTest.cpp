#include <gtest/gtest.h>
#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "JackTestSupport.h"
#include "platform/linux/jack/JackMidiBackend.h"

namespace cuewright {
namespace {

using namespace std::chrono_literals;

// Every connection change makes the server recompute latencies, which
// libjack handles on each client's notification thread by walking the
// client's port list. A client that registers or unregisters ports at the
// same moment must not corrupt that walk.
constexpr const char* kClient = "Cuewright Stress Bridge";
constexpr int kRounds = 8;
constexpr int kUsesPerRound = 20;

// A second client that keeps connecting and disconnecting its ports to the
// stressed client's, until stopped or gone (a failed assertion leaves the
// test early, and the churning must end then too).
class ChurningPeer {
 public:
  ChurningPeer() {
    jack_status_t status{};
    jack_ = jack_client_open("Cuewright Stress Peer", JackNoStartServer, &status);
    if (jack_ == nullptr) return;
    in_ = jack_port_register(jack_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    out_ = jack_port_register(jack_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    jack_activate(jack_);
    thread_ = std::thread([this] { run(); });
  }
  ~ChurningPeer() {
    stop();
    if (jack_ != nullptr) jack_client_close(jack_);
  }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  bool opened() const { return jack_ != nullptr && in_ != nullptr && out_ != nullptr; }
  std::uint64_t changes() const { return changes_.load(); }

 private:
  void run() {
    const std::string bridgeIn = std::string(kClient) + ":in";
    const std::string bridgeOut = std::string(kClient) + ":out";
    while (!stop_.load()) {
      // Fails harmlessly while the stressed ports do not exist.
      if (jack_connect(jack_, jack_port_name(out_), bridgeIn.c_str()) == 0) ++changes_;
      if (jack_connect(jack_, bridgeOut.c_str(), jack_port_name(in_)) == 0) ++changes_;
      if (jack_port_disconnect(jack_, in_) == 0) ++changes_;
      if (jack_port_disconnect(jack_, out_) == 0) ++changes_;
      // Leaves the server time for the stressed client's own requests.
      std::this_thread::sleep_for(3ms);
    }
  }

  std::atomic<bool> stop_{false};
  jack_client_t* jack_ = nullptr;
  jack_port_t* in_ = nullptr;
  jack_port_t* out_ = nullptr;
  std::atomic<std::uint64_t> changes_{0};
  std::thread thread_;
};

TEST(JackBackendStress, OpenUseAndCloseWhileAPeerConnectsAndDisconnects) {
  REQUIRE_JACK_SERVER();
  ChurningPeer peer;
  ASSERT_TRUE(peer.opened());

  std::atomic<std::uint64_t> received{0};
  const std::vector<std::uint8_t> locate = {0xF0, 0x7F, 0x7F, 0x06, 0x44, 0x06, 0x01,
                                            0x21, 0x00, 0x00, 0x00, 0x00, 0xF7};
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto backend = std::make_shared<JackMidiBackend>();
    MidiHandle client = 0;
    ASSERT_EQ(
        testing::openDespiteASlowServer([&] { return backend->createClient(kClient, client); }),
        kMidiOk);
    for (int use = 0; use < kUsesPerRound; ++use) {
      MidiHandle destination = 0, source = 0;
      ASSERT_EQ(
          backend->createDestination(
              client, "in", [&](const MidiPacketList&) { received.fetch_add(1); }, destination),
          kMidiOk);
      ASSERT_EQ(backend->createSource(client, "out", source), kMidiOk);
      EXPECT_EQ(backend->emit(source, MidiPacketList::of({locate})), kMidiOk);
      // The last use of a round leaves its endpoints to the back end's
      // destruction, every other one disposes them.
      if (use + 1 < kUsesPerRound) {
        EXPECT_EQ(backend->disposeEndpoint(destination), kMidiOk);
        EXPECT_EQ(backend->disposeEndpoint(source), kMidiOk);
      }
    }
    if (round % 2 == 1) {
      EXPECT_EQ(backend->disposeClient(client), kMidiOk);
    }
  }
  peer.stop();
  // The peer really did churn the graph while the rounds ran.
  EXPECT_GT(peer.changes(), 0u);
}

}  // namespace
}  // namespace cuewright
