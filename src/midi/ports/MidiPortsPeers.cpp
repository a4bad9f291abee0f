// The peers on the other side of the ports: who is connected, and word of
// each change, handed from the MIDI system's thread to the main thread.

#include <atomic>

#include "midi/ports/MidiPorts.h"

namespace cuewright {
namespace {

// Shared with the MIDI system's thread, which must never hold the ports
// themselves: the last reference let go there would close the client from
// its own notification thread.
struct PeerWatch {
  PeerWatch(MainThreadScheduler& mainThread, std::weak_ptr<MidiPorts> ports,
            std::function<void()> changed)
      : mainThread(mainThread), ports(std::move(ports)), changed(std::move(changed)) {}

  MainThreadScheduler& mainThread;
  std::weak_ptr<MidiPorts> ports;
  std::function<void()> changed;  // main thread only
  std::atomic<bool> pending{false};
};

}  // namespace

void MidiPorts::watchPeers(std::function<void()> changed) {
  auto watch = std::make_shared<PeerWatch>(mainThread_, weak_from_this(), std::move(changed));
  backend_->watchPeers(client_, [watch] {
    // A burst of connections is read once.
    if (watch->pending.exchange(true)) return;
    watch->mainThread.post([watch] {
      watch->pending.store(false);
      if (!watch->ports.lock()) return;
      if (watch->changed) watch->changed();
    });
  });
}

std::vector<MidiPeer> MidiPorts::connectedPeers() const {
  if (client_ == 0) return {};
  return backend_->connectedPeers(client_);
}

std::string MidiPorts::peerKind() const {
  return backend_->peerKind();
}

}  // namespace cuewright
