#pragma once

#include <jack/jack.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

// Polls until done() holds, running step() between tries; false on timeout.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               const std::function<void()>& step = {});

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

  // Connects both ways to the bridge's ports and waits for the graph to settle.
  bool connectToBridge();

  // All events are written in one cycle, a few frames apart, in order.
  bool sendInOneCycle(const std::vector<Bytes>& events);
  bool send(const Bytes& event) { return sendInOneCycle({event}); }

  // Received events so far (collected from the real-time thread).
  std::vector<Event> received();
  bool waitForEvents(std::size_t count, std::chrono::milliseconds timeout);
  std::vector<std::string> portNames(const char* pattern) const;

 private:
  JackPeer() = default;
  static int process(jack_nframes_t frames, void* arg);
  void collect();

  jack_client_t* jack_ = nullptr;
  jack_port_t* in_ = nullptr;
  jack_port_t* out_ = nullptr;
  jackmidi::SpscByteRing toSend_{256 * 1024};
  jackmidi::SpscByteRing seen_{1024 * 1024};
  std::uint64_t cycles_ = 0;
  std::mutex sendMutex_;
  std::mutex collectMutex_;
  std::vector<Event> received_;
};

// A JACK server of its own, for tests that start or kill one.
class PrivateJackServer {
 public:
  explicit PrivateJackServer(std::string name) : name_(std::move(name)) {}
  ~PrivateJackServer() { stop(); }
  const std::string& name() const { return name_; }
  bool start();
  void kill(int signal);
  void stop();
  bool running() const { return pid_ > 0; }

 private:
  std::string name_;
  pid_t pid_ = -1;
  bool killed_ = false;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace cuewright::testing
