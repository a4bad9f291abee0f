#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "midi/ports/MidiBackend.h"
#include "support/MainThreadScheduler.h"

namespace cuewright {

namespace jackmidi {
struct Client;
}

// The MIDI system on Linux: a JACK client whose MIDI ports stand for the
// virtual destination and source. It never starts a server and never takes
// a renamed client; the server is JACK_DEFAULT_SERVER's, or the default one.
//
// The process callback only moves bytes between the ports and lock-free
// rings. An ordinary thread per client, or the main loop (Options), takes
// received events from the input ring and runs the receive block, one packet
// per event. A packet emitted is handed over once it is in the output ring;
// the next cycle writes it out at the frame offset matching its phase in the
// cycle during which it was emitted.
//
// This class keeps the handles; a client's inside is in JackClient.h.
//
// A disposed endpoint's JACK port is disconnected and stays registered, silent
// (an output port's buffer is cleared every cycle), until its client closes
// (a new endpoint of the same name and direction takes it over):
// unregistering a port of an active client races libjack's own notification
// thread.
//
// Each received packet carries, as its time stamp, the uptime (ns) of its
// event's JACK frame time: the cycle's start plus the event's offset.
class JackMidiBackend final : public MidiBackend {
 public:
  // A client that cannot open returns its jack_status_t bits (always > 0);
  // the other refusals are negative error numbers.
  static constexpr MidiStatus kInvalidHandle = -EINVAL;
  static constexpr MidiStatus kServerGone = -EPIPE;
  static constexpr MidiStatus kEventTooLarge = -EMSGSIZE;
  static constexpr MidiStatus kOutputFull = -ENOBUFS;
  static constexpr MidiStatus kTooManyPorts = -ENOSPC;
  static constexpr MidiStatus kPortNotRegistered = -EIO;

  struct Options {
    std::size_t inputRingBytes = 64 * 1024;
    std::size_t outputRingBytes = 64 * 1024;
    // Where receive blocks run: by default a thread per client; with a main
    // thread, that thread's loop, woken by the process callback itself. Clients
    // are then created and disposed, and the back end destroyed, there.
    MainThreadScheduler* deliverOn = nullptr;
  };

  JackMidiBackend();
  explicit JackMidiBackend(Options options);
  // Closes every client still open.
  ~JackMidiBackend() override;

  MidiStatus createClient(std::string_view name, MidiHandle& client) override;
  MidiStatus createDestination(MidiHandle client, std::string_view name, MidiReceiveBlock onReceive,
                               MidiHandle& destination) override;
  MidiStatus createSource(MidiHandle client, std::string_view name, MidiHandle& source) override;
  MidiStatus emit(MidiHandle source, const MidiPacketList& packets) override;
  MidiStatus disposeEndpoint(MidiHandle endpoint) override;
  MidiStatus disposeClient(MidiHandle client) override;
  std::string describeStatus(MidiStatus status) const override;
  // From the JACK graph's connections (JackPeers.cpp).
  std::vector<MidiPeer> connectedPeers(MidiHandle client) const override;
  void watchPeers(MidiHandle client, MidiPeersChangedBlock changed) override;
  std::string peerKind() const override { return "JACK client"; }

  // The largest event a source can carry in one cycle; 0 for no such source.
  std::size_t maxEventBytes(MidiHandle source) const;
  // Events that arrived while the client's input ring was full.
  std::uint64_t droppedInputEvents(MidiHandle client) const;
  bool serverGone(MidiHandle client) const;

 private:
  using Client = jackmidi::Client;
  struct Endpoint {
    std::shared_ptr<Client> client;
    std::size_t slot = 0;
  };

  MidiStatus createEndpoint(MidiHandle client, std::string_view name, bool isInput,
                            MidiReceiveBlock onReceive, MidiHandle& endpoint);
  std::shared_ptr<Client> findClient(MidiHandle client) const;

  const Options options_;
  mutable std::mutex mutex_;  // guards the maps; never held while waiting on a client
  MidiHandle lastHandle_ = 0;
  std::map<MidiHandle, std::shared_ptr<Client>> clients_;
  std::map<MidiHandle, Endpoint> endpoints_;
};

}  // namespace cuewright
