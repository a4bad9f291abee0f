// The MIDI back end over JACK: handles for clients and endpoints, each
// endpoint a port slot of its client (JackClient.h).
#include "platform/linux/jack/JackMidiBackend.h"

#include <jack/jack.h>

#include <cstdlib>
#include <vector>

#include "platform/linux/jack/JackClient.h"

namespace cuewright {
namespace {

// libjack keeps its message handlers per process, so installing this one silences other JACK users
// in the same process too.
void quiet(const char*) {}

}  // namespace

using jackmidi::Client;

JackMidiBackend::JackMidiBackend() : JackMidiBackend(Options{}) {}

JackMidiBackend::JackMidiBackend(Options options) : options_(options) {
  // Failures come back as statuses; libjack's own chatter would only repeat
  // them on stderr at every retry.
  jack_set_error_function(quiet);
  jack_set_info_function(quiet);
}

// The maps are emptied under the lock but the clients closed after it: close() joins the receive
// thread, which may be inside a receive block that calls emit() and waits for mutex_.
JackMidiBackend::~JackMidiBackend() {
  std::map<MidiHandle, std::shared_ptr<Client>> clients;
  {
    std::lock_guard lock(mutex_);
    clients.swap(clients_);
    endpoints_.clear();
  }
  for (auto& [handle, client] : clients) client->close();
}

// Returns a shared owner, so the client outlives a disposeClient() that runs once the lock is
// released.
std::shared_ptr<Client> JackMidiBackend::findClient(MidiHandle client) const {
  std::lock_guard lock(mutex_);
  const auto found = clients_.find(client);
  return found == clients_.end() ? nullptr : found->second;
}

MidiStatus JackMidiBackend::createClient(std::string_view name, MidiHandle& handle) {
  auto client = std::make_shared<Client>();
  // The client is in no map yet, so it can be opened without the lock. A failed open still needs
  // close(): the receive thread starts before activation, and destroying a joinable std::thread
  // would end the process.
  if (const MidiStatus status = client->open(name, options_.deliverOn); status != kMidiOk) {
    client->close();
    return status;
  }
  std::lock_guard lock(mutex_);
  handle = ++lastHandle_;
  clients_.emplace(handle, std::move(client));
  return kMidiOk;
}

MidiStatus JackMidiBackend::createEndpoint(MidiHandle clientHandle, std::string_view name,
                                           bool isInput, MidiReceiveBlock onReceive,
                                           MidiHandle& endpoint) {
  std::lock_guard lock(mutex_);
  const auto found = clients_.find(clientHandle);
  if (found == clients_.end()) return kInvalidHandle;
  Client& client = *found->second;
  // The flag is never cleared, so a client that lost its server takes no more endpoints; a new
  // client is needed.
  if (client.serverGone.load()) return kServerGone;
  // The port needs its handle before success is known, so the counter moves only afterwards. With
  // lastHandle_ at 4, a failed attempt at 5 leaves 4 and the next one tries 5 again. Clients and
  // endpoints share the counter, so no number stands for both.
  const MidiHandle handle = lastHandle_ + 1;
  std::size_t slot = 0;
  const MidiStatus status = client.registerPort(
      name, isInput, isInput ? options_.inputRingBytes : options_.outputRingBytes,
      std::move(onReceive), handle, slot);
  if (status != kMidiOk) return status;
  lastHandle_ = handle;
  // The endpoint shares ownership of its client, which is how emit() and disposeEndpoint() can go
  // on using the slot after unlocking.
  endpoints_.emplace(handle, Endpoint{found->second, slot});
  endpoint = handle;
  return kMidiOk;
}

MidiStatus JackMidiBackend::createDestination(MidiHandle client, std::string_view name,
                                              MidiReceiveBlock onReceive, MidiHandle& destination) {
  return createEndpoint(client, name, true, std::move(onReceive), destination);
}

MidiStatus JackMidiBackend::createSource(MidiHandle client, std::string_view name,
                                         MidiHandle& source) {
  return createEndpoint(client, name, false, nullptr, source);
}

// Only the lookup is locked; the copied Endpoint keeps the client alive during the send. The
// handle goes along with the slot because a slot can be retired and taken over by another endpoint
// in between.
MidiStatus JackMidiBackend::emit(MidiHandle source, const MidiPacketList& packets) {
  Endpoint endpoint;
  {
    std::lock_guard lock(mutex_);
    const auto found = endpoints_.find(source);
    if (found == endpoints_.end()) return kInvalidHandle;
    endpoint = found->second;
  }
  return endpoint.client->send(endpoint.client->slots[endpoint.slot], source, packets);
}

MidiStatus JackMidiBackend::disposeEndpoint(MidiHandle handle) {
  Endpoint endpoint;
  {
    std::lock_guard lock(mutex_);
    const auto found = endpoints_.find(handle);
    if (found == endpoints_.end()) return kInvalidHandle;
    endpoint = found->second;
    // Erasing before retiring means that a second dispose of the same handle, or a later emit,
    // gets kInvalidHandle.
    endpoints_.erase(found);
  }
  endpoint.client->retire(endpoint.client->slots[endpoint.slot]);
  return kMidiOk;
}

MidiStatus JackMidiBackend::disposeClient(MidiHandle handle) {
  std::shared_ptr<Client> client;
  std::vector<std::size_t> slots;
  {
    std::lock_guard lock(mutex_);
    const auto found = clients_.find(handle);
    if (found == clients_.end()) return kInvalidHandle;
    client = found->second;
    clients_.erase(found);
    // The client's endpoints leave the map in the same locked step as the client, so no lookup
    // finds an endpoint whose client is already gone. Their slots are noted here and retired after
    // unlocking, before the client closes.
    for (auto it = endpoints_.begin(); it != endpoints_.end();) {
      if (it->second.client == client) {
        slots.push_back(it->second.slot);
        it = endpoints_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const std::size_t slot : slots) client->retire(client->slots[slot]);
  client->close();
  return kMidiOk;
}

std::string JackMidiBackend::describeStatus(MidiStatus status) const {
  // These codes are compared whole, before a positive status is read as a set of JACK flags.
  switch (status) {
    case kInvalidHandle:
      return "no such JACK client or port";
    case kServerGone:
      return "the JACK server has shut down";
    case kEventTooLarge:
      return "the message is larger than one JACK MIDI event can carry";
    case kOutputFull:
      return "the JACK output buffer is full";
    case kTooManyPorts:
      return "the client has no room for another port";
    case kPortNotRegistered:
      return "JACK could not register the port";
    default:
      break;
  }
  if (status <= 0) return "";
  const auto bits = static_cast<unsigned>(status);
  const char* server = std::getenv("JACK_DEFAULT_SERVER");
  const std::string serverName = server != nullptr && *server != '\0' ? server : "default";
  // A status can carry several flags and the first match wins, so the order decides the text.
  // JackFailure with JackServerFailed is 0x01 | 0x10 = 0x11 and names the server; JackFailure
  // alone, 0x01, matches no test and gets the last text.
  if (bits & JackServerFailed) {
    return "cannot connect to the JACK server \"" + serverName + "\" (is it running?)";
  }
  // Tested before JackServerError, so that a status with both flags gives the more exact reason.
  if (bits & JackNameNotUnique) return "a JACK client of that name already exists";
  if (bits & JackServerError) {
    return "the JACK server \"" + serverName +
           "\" refused the client (is a client of that name already running?)";
  }
  if (bits & JackVersionError) return "the JACK server speaks another protocol version";
  if (bits & JackShmFailure) return "JACK could not reach its shared memory";
  if (bits & JackInitFailure) return "the JACK client could not initialise";
  return "the JACK client could not open";
}

std::size_t JackMidiBackend::maxEventBytes(MidiHandle source) const {
  std::lock_guard lock(mutex_);
  const auto found = endpoints_.find(source);
  if (found == endpoints_.end()) return 0;
  return found->second.client->eventLimit();
}

std::uint64_t JackMidiBackend::droppedInputEvents(MidiHandle client) const {
  const auto found = findClient(client);
  return found ? found->droppedInput.load() : 0;
}

// An unknown handle gives false, the same answer as a client whose server is still running.
bool JackMidiBackend::serverGone(MidiHandle client) const {
  const auto found = findClient(client);
  return found && found->serverGone.load();
}

}  // namespace cuewright
