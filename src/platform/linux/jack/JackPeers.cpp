// The clients on the other side of our ports, watched through the graph's
// notifications instead of scanned: the connections in the order they were
// made, and word of every change for whoever watches.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/linux/jack/JackClient.h"
#include "platform/linux/jack/JackMidiBackend.h"

namespace cuewright::jackmidi {

void Client::watchGraph() {
  jack_set_port_connect_callback(jack, &Client::portConnected, this);
  jack_set_client_registration_callback(jack, &Client::clientRegistered, this);
}

// Notification thread. Looking ports up by ID and asking whose they are
// reads the client's own copy of the graph; nothing here asks the server.
void Client::portConnected(jack_port_id_t a, jack_port_id_t b, int connect, void* arg) {
  auto& client = *static_cast<Client*>(arg);
  jack_port_t* const first = jack_port_by_id(client.jack, a);
  jack_port_t* const second = jack_port_by_id(client.jack, b);
  if (first == nullptr || second == nullptr) return;
  const bool firstOurs = jack_port_is_mine(client.jack, first) != 0;
  const bool secondOurs = jack_port_is_mine(client.jack, second) != 0;
  if (firstOurs == secondOurs) return;  // between others, or within us
  const auto connection = firstOurs ? std::pair{a, b} : std::pair{b, a};
  {
    std::lock_guard lock(client.peersMutex);
    auto& list = client.connections;
    std::erase(list, connection);
    if (connect != 0) list.push_back(connection);
  }
  client.notifyPeers();
}

void Client::clientRegistered(const char*, int, void* arg) {
  static_cast<Client*>(arg)->notifyPeers();
}

void Client::notifyPeers() {
  std::lock_guard lock(peersMutex);
  if (peersChanged) peersChanged();
}

std::vector<MidiPeer> Client::peers() const {
  std::vector<std::pair<jack_port_id_t, jack_port_id_t>> made;
  {
    std::lock_guard lock(peersMutex);
    made = connections;
  }
  std::vector<MidiPeer> found;
  if (jack == nullptr) return found;
  const std::string own = jack_get_client_name(jack);
  for (const auto& [oursId, theirsId] : made) {
    jack_port_t* const ours = jack_port_by_id(jack, oursId);
    jack_port_t* const theirs = jack_port_by_id(jack, theirsId);
    if (ours == nullptr || theirs == nullptr) continue;
    const std::string fullName = jack_port_name(theirs);
    // A notification may still be on its way: the graph has the last word.
    if (jack_port_connected_to(ours, fullName.c_str()) == 0) continue;
    const std::string shortName = jack_port_short_name(theirs);
    if (fullName.size() <= shortName.size()) continue;
    std::string clientName = fullName.substr(0, fullName.size() - shortName.size() - 1);
    if (clientName == own) continue;
    if (std::any_of(found.begin(), found.end(),
                    [&](const MidiPeer& peer) { return peer.clientName == clientName; })) {
      continue;
    }
    // No pid: jack_get_client_pid is "not implemented on library side" in
    // jackd2's libjack and PipeWire's alike, and says so on stderr at each
    // call. The bridge finds the process by the client's name instead.
    found.push_back({std::move(clientName), 0});
  }
  return found;
}

}  // namespace cuewright::jackmidi

namespace cuewright {

std::vector<MidiPeer> JackMidiBackend::connectedPeers(MidiHandle client) const {
  const auto found = findClient(client);
  return found ? found->peers() : std::vector<MidiPeer>{};
}

void JackMidiBackend::watchPeers(MidiHandle client, MidiPeersChangedBlock changed) {
  const auto found = findClient(client);
  if (!found) return;
  std::lock_guard lock(found->peersMutex);
  found->peersChanged = std::move(changed);
}

}  // namespace cuewright
