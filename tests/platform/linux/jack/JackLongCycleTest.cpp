#include <dlfcn.h>
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "JackTestSupport.h"
#include "platform/linux/jack/JackMidiBackend.h"

// A process cycle of the back end held up inside libjack: this executable's
// jack_port_get_buffer stands in front of libjack's and, once armed, sleeps
// in the cycle that asks for the named port's buffer, with the buffer taken.
namespace {

std::mutex armMutex;
std::string stallPort;  // guarded by armMutex
std::atomic<bool> armed{false};
std::atomic<bool> stalling{false};
std::atomic<bool> stalled{false};
constexpr auto kStall = std::chrono::milliseconds(1500);

bool isStallPort(jack_port_t* port) {
  std::lock_guard lock(armMutex);
  const char* name = jack_port_name(port);
  return name != nullptr && stallPort == name;
}

}  // namespace

extern "C" void* jack_port_get_buffer(jack_port_t* port, jack_nframes_t frames) {
  using Real = void* (*)(jack_port_t*, jack_nframes_t);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "jack_port_get_buffer"));
  void* buffer = real(port, frames);
  // After taking the buffer, which still holds what came in before the port
  // was disconnected under the long cycle.
  if (armed.load() && isStallPort(port) && armed.exchange(false)) {
    stalling.store(true);
    std::this_thread::sleep_for(kStall);
    stalled.store(true);
  }
  return buffer;
}

namespace cuewright {
namespace {

using testing::Bytes;
using testing::JackPeer;

const Bytes kStop = {0xF0, 0x7F, 0x7F, 0x06, 0x01, 0xF7};

struct LongCycleCase {
  const char* name;
  bool isInput;
  // Whether a new endpoint takes the port over while the long cycle still
  // runs, or only after it.
  bool takeOverDuringTheCycle;
};

void PrintTo(const LongCycleCase& c, std::ostream* out) {
  *out << c.name;
}

class JackLongCycleTest : public ::testing::TestWithParam<LongCycleCase>,
                          protected testing::BackendAndPeer {
 protected:
  void SetUp() override {
    REQUIRE_JACK_SERVER();
    ASSERT_NO_FATAL_FAILURE(open("Cuewright Long Cycle"));
  }

  std::string portName() const { return port("port"); }

  MidiStatus createEndpoint(MidiHandle& endpoint) {
    if (!GetParam().isInput) return backend->createSource(client, "port", endpoint);
    return backend->createDestination(
        client, "port", [this](const MidiPacketList& packets) { received += packets.size(); },
        endpoint);
  }

  bool connect() const { return BackendAndPeer::connect("port", GetParam().isInput); }

  // Sends through the endpoint, again each second while a late cycle loses
  // it, until it arrives on the other side.
  bool carriesAnEvent(MidiHandle endpoint) {
    const std::size_t before = GetParam().isInput ? received.load() : peer->received().size();
    auto next = std::chrono::steady_clock::now();
    return testing::waitUntil(
        [&] {
          return GetParam().isInput ? received.load() > before : peer->received().size() > before;
        },
        testing::kWaitBound,
        [&] {
          if (std::chrono::steady_clock::now() < next) return;
          if (GetParam().isInput) {
            peer->send(kStop);
          } else {
            EXPECT_EQ(backend->emit(endpoint, MidiPacketList::of({kStop})), kMidiOk);
          }
          next += std::chrono::seconds(1);
        });
  }

  std::atomic<std::size_t> received{0};
};

// The back end gives up waiting for a cycle after a second; a cycle still
// holding the port after that must find it whole, and a new endpoint on the
// same port must not change what that cycle holds.
TEST_P(JackLongCycleTest, APortDisposedUnderACycleLongerThanTheWaitStaysWhole) {
  MidiHandle endpoint = 0;
  ASSERT_EQ(createEndpoint(endpoint), kMidiOk);
  ASSERT_TRUE(connect());
  ASSERT_TRUE(carriesAnEvent(endpoint));

  // The peer sends in every cycle until the long one ends, so an input
  // port's long cycle has events in hand when it resumes.
  std::jthread sender([&](std::stop_token stop) {
    while (GetParam().isInput && !stop.stop_requested() && !stalled.load()) {
      peer->send(kStop);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ASSERT_TRUE(peer->waitForCycles(2));
  {
    std::lock_guard lock(armMutex);
    stallPort = portName();
  }
  armed.store(true);
  ASSERT_TRUE(testing::waitUntil([&] { return stalling.load(); }));
  ASSERT_EQ(backend->disposeEndpoint(endpoint), kMidiOk);
  MidiHandle next = 0;
  if (GetParam().takeOverDuringTheCycle) {
    ASSERT_FALSE(stalled.load()) << "the disposal outlasted the long cycle";
    ASSERT_EQ(createEndpoint(next), kMidiOk);
  }
  ASSERT_TRUE(testing::waitUntil([&] { return stalled.load(); }));
  ASSERT_TRUE(peer->waitForCycles(5));
  if (!GetParam().takeOverDuringTheCycle) {
    ASSERT_EQ(createEndpoint(next), kMidiOk);
  }

  // The client lives on, and the port works for its new endpoint.
  ASSERT_TRUE(connect());
  EXPECT_TRUE(carriesAnEvent(next));
  EXPECT_FALSE(backend->serverGone(client));
}

INSTANTIATE_TEST_SUITE_P(Ports, JackLongCycleTest,
                         ::testing::Values(LongCycleCase{"Input", true, false},
                                           LongCycleCase{"Output", false, false},
                                           LongCycleCase{"InputTakenOver", true, true},
                                           LongCycleCase{"OutputTakenOver", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cuewright
