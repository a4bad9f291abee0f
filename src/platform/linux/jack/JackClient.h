#pragma once

// The inside of the JACK back end, for its own files only: one JACK client
// with its port slots, the process callback that serves them, and the
// delivery of its input (a receive thread, or the main loop's watch on the
// input signal). JackClient.cpp holds the client's and the server's life,
// JackPorts.cpp the slots, JackInput.cpp and JackOutput.cpp the two
// directions.

#include <jack/jack.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "midi/ports/MidiBackend.h"
#include "platform/linux/jack/SpscByteRing.h"
#include "support/MainThreadScheduler.h"

namespace cuewright::jackmidi {

inline constexpr std::size_t kMaxPortsPerClient = 8;

// A port in use, as the process callback sees it: fixed from the moment it is
// published until it is withdrawn, and freed only once no cycle can hold it.
struct LivePort {
  LivePort(jack_port_t* port, bool isInput, std::size_t ringBytes)
      : port(port), isInput(isInput), ring(ringBytes) {}
  jack_port_t* const port;
  const bool isInput;
  SpscByteRing ring;
};

// One slot per port. The process callback reads `live` once per cycle and
// uses nothing else of the slot but `output`.
//
// A slot keeps its JACK port from registration until the client closes, also
// after its endpoint is disposed: libjack walks a client's port list on its
// notification thread, without a lock, whenever a peer's connection change
// makes the server recompute latencies, and unregistering a port of an active
// client frees a list node under that walk. A disposed endpoint's port is
// disconnected and left silent instead, and a new endpoint of the same name
// and direction takes it over.
struct PortSlot {
  std::atomic<LivePort*> live{nullptr};
  // An output port, from registration until the client closes: its buffer is
  // cleared every cycle, or a port nobody writes would send its last events
  // again in each cycle.
  std::atomic<jack_port_t*> output{nullptr};
  // Set when the slot is first taken, under JackMidiBackend's lock, and
  // kept until the client closes.
  jack_port_t* registered = nullptr;
  // Written under both client mutexes, read under either.
  std::string name;
  bool isInput = false;
  std::unique_ptr<LivePort> owned;  // what `live` points to while published
  MidiHandle handle = 0;            // guarded by Client::sendMutex
  MidiReceiveBlock onReceive;       // guarded by Client::receiveMutex

  bool free() const { return registered == nullptr && !owned; }
  bool retired(std::string_view wanted, bool input) const {
    return registered != nullptr && !owned && name == wanted && isInput == input;
  }
};

// One cycle's two clocks, read together as it begins: the frame time of its
// first frame, JACK's clock, and the uptime clock.
struct CycleTime {
  jack_nframes_t firstFrame = 0;
  jack_time_t jackUs = 0;
  std::uint64_t uptimeNs = 0;
};

struct Client {
  jack_client_t* jack = nullptr;
  std::array<PortSlot, kMaxPortsPerClient> slots;
  std::atomic<std::uint64_t> cycle{0};         // odd while the process callback runs
  std::atomic<std::uint64_t> cycleStartNs{0};  // monotonic time the last cycle began
  std::atomic<std::uint32_t> sampleRate{48000};
  std::atomic<bool> serverGone{false};
  std::atomic<std::size_t> maxEventBytes{0};
  std::atomic<std::uint64_t> droppedInput{0};
  std::atomic<std::uint64_t> droppedOutput{0};
  std::atomic<bool> stopping{false};
  // Written by the process callback when input arrived (an eventfd, read
  // without blocking). Either the receive thread waits on it, or the main
  // loop watches it and delivers there, with no thread in between.
  int inputReady = -1;
  std::thread receiver;
  std::unique_ptr<ReadableWatch> inputWatch;
  std::mutex receiveMutex;  // held while receive blocks run
  std::mutex sendMutex;     // producers of the output rings
  // Ports withdrawn while a cycle that may still hold them did not end in
  // time; freed with the client, once no cycle can run. Guarded by both
  // client mutexes.
  std::vector<std::unique_ptr<LivePort>> strandedPorts;

  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Client and server life (JackClient.cpp). `open` gives a JACK status, or
  // JackFailure when activation failed; after a failure only `close` is left.
  // With a main thread, input is delivered there, and both calls run there.
  MidiStatus open(std::string_view name, MainThreadScheduler* deliverOn);
  void close();
  bool waitOutsideCycle() const;
  static int process(jack_nframes_t frames, void* arg);
  static void shutdown(void* arg);
  static int sampleRateChanged(jack_nframes_t rate, void* arg);

  // Ports (JackPorts.cpp).
  MidiStatus registerPort(std::string_view name, bool isInput, std::size_t ringBytes,
                          MidiReceiveBlock onReceive, MidiHandle handle, std::size_t& slotIndex);
  void retire(PortSlot& slot);
  // Real-time thread.
  void serve(PortSlot& slot, jack_nframes_t frames, const CycleTime& time, bool& received);

  // Input (JackInput.cpp).
  bool readInput(SpscByteRing& ring, void* buffer, const CycleTime& time);  // real-time thread
  std::uint64_t uptimeOfFrame(const CycleTime& time, jack_nframes_t frame) const;
  void signalInput();  // real-time thread
  void receiveLoop();
  void deliverInput();
  void deliver(SpscByteRing& ring, const MidiReceiveBlock& onReceive);

  // Peers (JackPeers.cpp): connections to our ports in the order they were
  // made, kept by the notification thread's callbacks, which do nothing
  // else but call `peersChanged`; read on any other thread.
  mutable std::mutex peersMutex;
  std::vector<std::pair<jack_port_id_t, jack_port_id_t>> connections;  // ours, theirs
  MidiPeersChangedBlock peersChanged;                                  // guarded by peersMutex
  void watchGraph();                                                   // before activation
  std::vector<MidiPeer> peers() const;
  static void portConnected(jack_port_id_t a, jack_port_id_t b, int connect, void* arg);
  static void clientRegistered(const char* name, int registered, void* arg);
  void notifyPeers();

  // Output (JackOutput.cpp).
  MidiStatus send(PortSlot& slot, MidiHandle source, const MidiPacketList& packets);
  void writeOutput(SpscByteRing& ring, void* buffer, jack_nframes_t frames);  // real-time thread
  void flush(const SpscByteRing& ring) const;
  std::size_t eventLimit() const;
};

}  // namespace cuewright::jackmidi
