/*
 * Plays the part of a MIDI system within one process, routing packets between endpoints and
 * in-process peers by name. emit passes a source's packets to the listener registered under its
 * name, and inject runs the receive block of a destination. mutex_ guards all the tables but is
 * released before a listener, receive block or watcher runs, so these may call back into the
 * backend. Each destination has a second mutex, delivering, which serialises its deliveries and
 * lets disposal wait for one under way. Code that takes delivering must not hold mutex_.
 */
#include "midi/loopback/LoopbackMidiBackend.h"

#include <vector>

namespace cuewright {

MidiHandle LoopbackMidiBackend::nextHandle() {
  // Call with mutex_ held. Incrementing first makes the first handle 1 and leaves 0 to mean none.
  // Clients and endpoints share the one sequence.
  return ++lastHandle_;
}

MidiStatus LoopbackMidiBackend::createClient(std::string_view name, MidiHandle& client) {
  std::lock_guard lock(mutex_);
  for (const auto& [handle, existing] : clients_) {
    // Client names are unique; on a clash the caller's handle is left unwritten. Endpoint names
    // are not checked in this way.
    if (existing == name) return kNameInUse;
  }
  client = nextHandle();
  clients_.emplace(client, std::string(name));
  return kMidiOk;
}

MidiStatus LoopbackMidiBackend::createDestination(MidiHandle client, std::string_view name,
                                                  MidiReceiveBlock onReceive,
                                                  MidiHandle& destination) {
  std::lock_guard lock(mutex_);
  if (!clients_.contains(client)) return kInvalidHandle;
  auto state = std::make_shared<Destination>();
  state->onReceive = std::move(onReceive);
  destination = nextHandle();
  endpoints_.emplace(destination, Endpoint{client, std::string(name), false, std::move(state)});
  return kMidiOk;
}

MidiStatus LoopbackMidiBackend::createSource(MidiHandle client, std::string_view name,
                                             MidiHandle& source) {
  std::lock_guard lock(mutex_);
  if (!clients_.contains(client)) return kInvalidHandle;
  source = nextHandle();
  endpoints_.emplace(source, Endpoint{client, std::string(name), true, nullptr});
  return kMidiOk;
}

MidiStatus LoopbackMidiBackend::emit(MidiHandle source, const MidiPacketList& packets) {
  SourceListener listener;
  {
    std::lock_guard lock(mutex_);
    const auto found = endpoints_.find(source);
    if (found == endpoints_.end() || !found->second.isSource) return kInvalidHandle;
    if (const auto l = listeners_.find(found->second.name); l != listeners_.end()) {
      // Copies the listener so that it can run after the lock is released. If listen replaces it
      // meanwhile, this emit still finishes with the old one.
      listener = l->second;
    }
  }
  // The listener gets one packet's bytes per call, without the time stamp. The span points into
  // the packet list, so a listener that needs the bytes later must copy them.
  if (listener) packets.forEach([&](const MidiPacket& packet) { listener(packet.data); });
  return kMidiOk;
}

// Call without mutex_: a delivery under way may need that lock to finish. It must also not be
// reached from the destination's own receive block, whose thread already holds delivering, a mutex
// that is not recursive.
void LoopbackMidiBackend::retire(std::shared_ptr<Destination> destination) {
  if (!destination) return;
  // Waits for a delivery under way; none starts afterwards.
  std::lock_guard delivering(destination->delivering);
  destination->onReceive = nullptr;
}

MidiStatus LoopbackMidiBackend::disposeEndpoint(MidiHandle endpoint) {
  std::shared_ptr<Destination> destination;
  {
    std::lock_guard lock(mutex_);
    const auto found = endpoints_.find(endpoint);
    if (found == endpoints_.end()) return kInvalidHandle;
    // Taken out before the erase, so the wait in retire can happen after mutex_ is released. For a
    // source this is null, which retire ignores.
    destination = std::move(found->second.destination);
    endpoints_.erase(found);
  }
  retire(std::move(destination));
  return kMidiOk;
}

MidiStatus LoopbackMidiBackend::disposeClient(MidiHandle client) {
  std::vector<std::shared_ptr<Destination>> destinations;
  {
    std::lock_guard lock(mutex_);
    // Erasing the client first settles the result: a second disposal finds nothing and returns
    // kInvalidHandle.
    if (clients_.erase(client) == 0) return kInvalidHandle;
    peerWatchers_.erase(client);
    // Like the MIDI system: a client takes its remaining endpoints with it.
    for (auto it = endpoints_.begin(); it != endpoints_.end();) {
      if (it->second.client == client) {
        destinations.push_back(std::move(it->second.destination));
        it = endpoints_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // All endpoints are already out of the table, so no new inject can find them; what remains is to
  // wait for deliveries that had found them earlier.
  for (auto& destination : destinations) retire(std::move(destination));
  return kMidiOk;
}

std::string LoopbackMidiBackend::describeStatus(MidiStatus status) const {
  switch (status) {
    case kInvalidHandle:
      return "no such client or endpoint";
    case kNameInUse:
      return "a client of that name exists";
    case kNoSuchEndpoint:
      return "no endpoint of that name";
    default:
      return "";
  }
}

void LoopbackMidiBackend::listen(std::string_view sourceName, SourceListener listener) {
  std::lock_guard lock(mutex_);
  // An empty listener removes the entry, and doing so for an unknown name has no effect. The
  // source itself need not exist, as names are matched only on emit.
  if (listener) {
    listeners_.insert_or_assign(std::string(sourceName), std::move(listener));
  } else if (const auto found = listeners_.find(sourceName); found != listeners_.end()) {
    listeners_.erase(found);
  }
}

MidiStatus LoopbackMidiBackend::inject(std::string_view destinationName,
                                       const MidiPacketList& packets) {
  std::shared_ptr<Destination> destination;
  {
    std::lock_guard lock(mutex_);
    // The map is ordered by handle and handles count upwards, so among destinations of the same
    // name the one created first gets the packets.
    for (const auto& [handle, endpoint] : endpoints_) {
      if (!endpoint.isSource && endpoint.name == destinationName) {
        destination = endpoint.destination;
        break;
      }
    }
  }
  if (!destination) return kNoSuchEndpoint;
  // The shared pointer keeps the state alive if the endpoint is disposed between the lookup and
  // this lock. In that case retire has emptied onReceive, so nothing is delivered and the call
  // still returns kMidiOk.
  std::lock_guard delivering(destination->delivering);
  if (destination->onReceive) destination->onReceive(packets);
  return kMidiOk;
}

bool LoopbackMidiBackend::hasEndpoint(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (const auto& [handle, endpoint] : endpoints_) {
    // Sources and destinations both count.
    if (endpoint.name == name) return true;
  }
  return false;
}

std::vector<MidiPeer> LoopbackMidiBackend::connectedPeers(MidiHandle client) const {
  std::lock_guard lock(mutex_);
  if (!clients_.contains(client)) return {};
  return peers_;
}

void LoopbackMidiBackend::watchPeers(MidiHandle client, MidiPeersChangedBlock changed) {
  std::lock_guard lock(mutex_);
  if (!clients_.contains(client)) return;
  if (changed) {
    // Held by shared pointer so that peersChanged can take a reference and call the block even if
    // it is replaced or erased in the meantime.
    peerWatchers_[client] = std::make_shared<const MidiPeersChangedBlock>(std::move(changed));
  } else {
    peerWatchers_.erase(client);
  }
}

void LoopbackMidiBackend::connectPeer(MidiPeer peer) {
  {
    std::lock_guard lock(mutex_);
    // Removing the old entry first keeps client names unique in the list and moves a returning
    // peer to the end.
    std::erase_if(peers_, [&](const MidiPeer& p) { return p.clientName == peer.clientName; });
    peers_.push_back(std::move(peer));
  }
  peersChanged();
}

void LoopbackMidiBackend::disconnectPeer(std::string_view clientName) {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(peers_, [&](const MidiPeer& p) { return p.clientName == clientName; });
  }
  // The watchers are called even if no peer had that name, so a call means the list may have
  // changed, not that it did.
  peersChanged();
}

// The watchers run outside the lock: they may ask for the peers.
void LoopbackMidiBackend::peersChanged() {
  // Call without mutex_, which is taken here for the copy only. A watcher removed after the copy
  // can still be called once more.
  std::vector<std::shared_ptr<const MidiPeersChangedBlock>> watchers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [client, watcher] : peerWatchers_) watchers.push_back(watcher);
  }
  for (const auto& watcher : watchers) (*watcher)();
}

}  // namespace cuewright
