#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "midi/ports/MidiBackend.h"

namespace cuewright {

// A MIDI system inside the process. A peer in the same process listens to
// what a source emits and injects packets into a destination, each by name.
// It keeps nothing of what passes through, so it can run for hours; tests
// that want a record of the calls wrap it.
class LoopbackMidiBackend final : public MidiBackend {
 public:
  static constexpr MidiStatus kInvalidHandle = -10830;
  static constexpr MidiStatus kNameInUse = -10831;
  static constexpr MidiStatus kNoSuchEndpoint = -10832;

  using SourceListener = std::function<void(std::span<const std::uint8_t> packet)>;

  MidiStatus createClient(std::string_view name, MidiHandle& client) override;
  MidiStatus createDestination(MidiHandle client, std::string_view name, MidiReceiveBlock onReceive,
                               MidiHandle& destination) override;
  MidiStatus createSource(MidiHandle client, std::string_view name, MidiHandle& source) override;
  MidiStatus emit(MidiHandle source, const MidiPacketList& packets) override;
  MidiStatus disposeEndpoint(MidiHandle endpoint) override;
  MidiStatus disposeClient(MidiHandle client) override;
  std::string describeStatus(MidiStatus status) const override;
  std::vector<MidiPeer> connectedPeers(MidiHandle client) const override;
  void watchPeers(MidiHandle client, MidiPeersChangedBlock changed) override;

  // Peer side. The listener runs on the emitting thread for every packet that
  // a source of that name emits, including sources created later.
  void listen(std::string_view sourceName, SourceListener listener);
  // Runs the destination's receive block on the calling thread.
  MidiStatus inject(std::string_view destinationName, const MidiPacketList& packets);
  bool hasEndpoint(std::string_view name) const;
  // A peer connecting to the ports of every client, or going: the watchers
  // hear of it on the calling thread. A peer connected again goes last.
  void connectPeer(MidiPeer peer);
  void disconnectPeer(std::string_view clientName);

 private:
  struct Destination {
    std::mutex delivering;
    MidiReceiveBlock onReceive;
  };
  struct Endpoint {
    MidiHandle client = 0;
    std::string name;
    bool isSource = false;
    std::shared_ptr<Destination> destination;
  };

  MidiHandle nextHandle();
  void peersChanged();
  void retire(std::shared_ptr<Destination> destination);

  mutable std::mutex mutex_;
  MidiHandle lastHandle_ = 0;
  std::map<MidiHandle, std::string> clients_;
  std::map<MidiHandle, Endpoint> endpoints_;
  std::map<std::string, SourceListener, std::less<>> listeners_;
  std::vector<MidiPeer> peers_;  // in order of connection
  std::map<MidiHandle, std::shared_ptr<const MidiPeersChangedBlock>> peerWatchers_;
};

}  // namespace cuewright
