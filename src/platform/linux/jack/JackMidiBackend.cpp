#include "platform/linux/jack/JackMidiBackend.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <semaphore.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/linux/jack/SpscByteRing.h"
#include "support/Clock.h"

namespace cuewright {

using jackmidi::SpscByteRing;

namespace {

constexpr std::size_t kMaxPortsPerClient = 8;
// The most packets handed to a receive block at once.
constexpr std::size_t kMaxPacketsPerDelivery = 256;
// Before the first cycle has measured a port buffer: room JACK needs for its
// own bookkeeping in a MIDI buffer, on the safe side.
constexpr std::size_t kMidiBufferOverheadBytes = 64;
// How long a source being disposed may take to get its last events out.
constexpr auto kFlushLimit = std::chrono::milliseconds(250);
// How long to wait for a cycle under way before giving up on the server.
constexpr auto kCycleLimit = std::chrono::seconds(1);

struct OutputRecord {
  std::uint32_t phase;  // frames from the start of the last cycle to the emission
  std::uint32_t length;
};

struct InputRecord {
  std::uint32_t length;
};

void quiet(const char*) {}

}  // namespace

namespace jackmidi {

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
  // Set when the slot is first taken, under JackMidiBackend::mutex_, and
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

}  // namespace jackmidi

using jackmidi::LivePort;
using jackmidi::PortSlot;

struct JackMidiBackend::Client {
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
  sem_t inputReady{};
  std::thread receiver;
  std::mutex receiveMutex;  // held while receive blocks run
  std::mutex sendMutex;     // producers of the output rings
  // Ports withdrawn while a cycle that may still hold them did not end in
  // time; freed with the client, once no cycle can run. Guarded by both
  // client mutexes.
  std::vector<std::unique_ptr<LivePort>> strandedPorts;

  Client() { sem_init(&inputReady, 0, 0); }
  ~Client() { sem_destroy(&inputReady); }

  // Real-time thread.
  static int process(jack_nframes_t frames, void* arg);
  static void shutdown(void* arg);
  static int sampleRateChanged(jack_nframes_t rate, void* arg);
  void serve(PortSlot& slot, jack_nframes_t frames, bool& received);
  bool readInput(SpscByteRing& ring, void* buffer);
  void writeOutput(SpscByteRing& ring, void* buffer, jack_nframes_t frames);

  // Ordinary threads.
  MidiStatus registerPort(std::string_view name, bool isInput, std::size_t ringBytes,
                          MidiReceiveBlock onReceive, MidiHandle handle, std::size_t& slotIndex);
  void receiveLoop();
  void deliver(SpscByteRing& ring, const MidiReceiveBlock& onReceive);
  bool waitOutsideCycle() const;
  void flush(const SpscByteRing& ring) const;
  std::size_t eventLimit() const;
};

int JackMidiBackend::Client::process(jack_nframes_t frames, void* arg) {
  auto& client = *static_cast<Client*>(arg);
  client.cycle.fetch_add(1);
  client.cycleStartNs.store(SystemClock::instance().uptimeNs());
  bool received = false;
  for (auto& slot : client.slots) client.serve(slot, frames, received);
  if (received) sem_post(&client.inputReady);
  client.cycle.fetch_add(1);
  return 0;
}

void JackMidiBackend::Client::shutdown(void* arg) {
  auto& client = *static_cast<Client*>(arg);
  client.serverGone.store(true);
  sem_post(&client.inputReady);
}

void JackMidiBackend::Client::serve(PortSlot& slot, jack_nframes_t frames, bool& received) {
  // Read once: retiring the slot or taking it over never changes a port a
  // cycle already holds.
  LivePort* const live = slot.live.load();
  if (jack_port_t* const output = slot.output.load(); output != nullptr) {
    void* buffer = jack_port_get_buffer(output, frames);
    if (buffer == nullptr) return;
    jack_midi_clear_buffer(buffer);
    maxEventBytes.store(jack_midi_max_event_size(buffer), std::memory_order_relaxed);
    if (live != nullptr) writeOutput(live->ring, buffer, frames);
    return;
  }
  if (live == nullptr) return;
  void* buffer = jack_port_get_buffer(live->port, frames);
  if (buffer != nullptr && readInput(live->ring, buffer)) received = true;
}

bool JackMidiBackend::Client::readInput(SpscByteRing& ring, void* buffer) {
  bool received = false;
  const jack_nframes_t count = jack_midi_get_event_count(buffer);
  for (jack_nframes_t i = 0; i < count; ++i) {
    jack_midi_event_t event;
    if (jack_midi_event_get(&event, buffer, i) != 0 || event.size == 0) continue;
    const InputRecord record{static_cast<std::uint32_t>(event.size)};
    if (ring.write(&record, sizeof record, event.buffer, event.size)) {
      received = true;
    } else {
      droppedInput.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return received;
}

int JackMidiBackend::Client::sampleRateChanged(jack_nframes_t rate, void* arg) {
  static_cast<Client*>(arg)->sampleRate.store(rate);
  return 0;
}

// Each event goes out in the first cycle after its emission, as far into that
// cycle as it came after the start of the cycle before: events keep their
// spacing, and none waits more than one cycle.
void JackMidiBackend::Client::writeOutput(SpscByteRing& ring, void* buffer, jack_nframes_t frames) {
  std::int64_t lastOffset = 0;
  bool wroteAny = false;
  for (;;) {
    OutputRecord record;
    if (!ring.peek(&record, sizeof record)) break;
    std::int64_t offset = std::min<std::int64_t>(record.phase, frames - 1);
    if (offset < lastOffset) offset = lastOffset;
    auto* data =
        jack_midi_event_reserve(buffer, static_cast<jack_nframes_t>(offset), record.length);
    if (data == nullptr) {
      if (wroteAny) break;  // this cycle is full; the rest goes next cycle
      // Not even an empty buffer holds it: it can never leave whole.
      ring.skip(sizeof record + record.length);
      droppedOutput.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    ring.peek(data, record.length, sizeof record);
    ring.skip(sizeof record + record.length);
    lastOffset = offset;
    wroteAny = true;
  }
}

void JackMidiBackend::Client::receiveLoop() {
  for (;;) {
    while (sem_wait(&inputReady) != 0 && errno == EINTR) {
    }
    if (stopping.load()) return;
    std::lock_guard lock(receiveMutex);
    for (auto& slot : slots) {
      if (slot.isInput && slot.owned && slot.onReceive) deliver(slot.owned->ring, slot.onReceive);
    }
  }
}

void JackMidiBackend::Client::deliver(SpscByteRing& ring, const MidiReceiveBlock& onReceive) {
  for (;;) {
    std::vector<std::vector<std::uint8_t>> packets;
    InputRecord record;
    while (packets.size() < kMaxPacketsPerDelivery && ring.peek(&record, sizeof record)) {
      std::vector<std::uint8_t> bytes(record.length);
      ring.peek(bytes.data(), bytes.size(), sizeof record);
      ring.skip(sizeof record + record.length);
      packets.push_back(std::move(bytes));
    }
    if (packets.empty()) return;
    onReceive(MidiPacketList::of(packets));
  }
}

// True once no cycle that began before the call is still running.
bool JackMidiBackend::Client::waitOutsideCycle() const {
  const std::uint64_t seen = cycle.load();
  if (seen % 2 == 0) return true;
  const auto limit = std::chrono::steady_clock::now() + kCycleLimit;
  while (cycle.load() == seen) {
    if (serverGone.load() || std::chrono::steady_clock::now() >= limit) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

void JackMidiBackend::Client::flush(const SpscByteRing& ring) const {
  const auto limit = std::chrono::steady_clock::now() + kFlushLimit;
  while (ring.readSpace() > 0 && !serverGone.load() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

std::size_t JackMidiBackend::Client::eventLimit() const {
  const std::size_t measured = maxEventBytes.load(std::memory_order_relaxed);
  if (measured != 0) return measured;
  const std::size_t buffer = jack_port_type_get_buffer_size(jack, JACK_DEFAULT_MIDI_TYPE);
  return buffer > kMidiBufferOverheadBytes ? buffer - kMidiBufferOverheadBytes : 0;
}

JackMidiBackend::JackMidiBackend() : JackMidiBackend(Options{}) {}

JackMidiBackend::JackMidiBackend(Options options) : options_(options) {
  // Failures come back as statuses; libjack's own chatter would only repeat
  // them on stderr at every retry.
  jack_set_error_function(quiet);
  jack_set_info_function(quiet);
}

JackMidiBackend::~JackMidiBackend() {
  std::map<MidiHandle, std::shared_ptr<Client>> clients;
  {
    std::lock_guard lock(mutex_);
    clients.swap(clients_);
    endpoints_.clear();
  }
  for (auto& [handle, client] : clients) closeClient(*client);
}

std::shared_ptr<JackMidiBackend::Client> JackMidiBackend::findClient(MidiHandle client) const {
  std::lock_guard lock(mutex_);
  const auto found = clients_.find(client);
  return found == clients_.end() ? nullptr : found->second;
}

MidiStatus JackMidiBackend::createClient(std::string_view name, MidiHandle& handle) {
  auto client = std::make_shared<Client>();
  jack_status_t status{};
  const std::string clientName(name);
  client->jack =
      jack_client_open(clientName.c_str(),
                       static_cast<jack_options_t>(JackNoStartServer | JackUseExactName), &status);
  if (client->jack == nullptr) return status != 0 ? static_cast<MidiStatus>(status) : JackFailure;

  jack_set_process_callback(client->jack, &Client::process, client.get());
  jack_on_shutdown(client->jack, &Client::shutdown, client.get());
  client->sampleRate.store(jack_get_sample_rate(client->jack));
  jack_set_sample_rate_callback(client->jack, &Client::sampleRateChanged, client.get());
  client->receiver = std::thread([c = client.get()] { c->receiveLoop(); });
  if (const int failed = jack_activate(client->jack); failed != 0) {
    closeClient(*client);
    return JackFailure;
  }

  std::lock_guard lock(mutex_);
  handle = ++lastHandle_;
  clients_.emplace(handle, std::move(client));
  return kMidiOk;
}

MidiStatus JackMidiBackend::Client::registerPort(std::string_view name, bool isInput,
                                                 std::size_t ringBytes, MidiReceiveBlock onReceive,
                                                 MidiHandle handle, std::size_t& slotIndex) {
  PortSlot* slot = nullptr;
  {
    // A slot being retired is given up under these locks.
    std::scoped_lock lock(receiveMutex, sendMutex);
    for (std::size_t i = 0; i < slots.size() && slot == nullptr; ++i) {
      if (slots[i].retired(name, isInput)) {
        slot = &slots[i];
        slotIndex = i;
      }
    }
    for (std::size_t i = 0; i < slots.size() && slot == nullptr; ++i) {
      if (slots[i].free()) {
        slot = &slots[i];
        slotIndex = i;
      }
    }
  }
  if (slot == nullptr) return kTooManyPorts;

  const bool firstUse = slot->registered == nullptr;
  if (firstUse) {
    const std::string portName(name);
    slot->registered = jack_port_register(jack, portName.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                          isInput ? JackPortIsInput : JackPortIsOutput, 0);
    if (slot->registered == nullptr) return kPortNotRegistered;
  }
  auto live = std::make_unique<LivePort>(slot->registered, isInput, ringBytes);
  std::scoped_lock lock(receiveMutex, sendMutex);
  if (firstUse) {
    slot->name = std::string(name);
    slot->isInput = isInput;
    if (!isInput) slot->output.store(slot->registered);
  }
  slot->onReceive = std::move(onReceive);
  slot->handle = handle;
  slot->owned = std::move(live);
  // Publishes the port and its ring to the process callback in one store.
  slot->live.store(slot->owned.get());
  return kMidiOk;
}

MidiStatus JackMidiBackend::createEndpoint(MidiHandle clientHandle, std::string_view name,
                                           bool isInput, MidiReceiveBlock onReceive,
                                           MidiHandle& endpoint) {
  std::lock_guard lock(mutex_);
  const auto found = clients_.find(clientHandle);
  if (found == clients_.end()) return kInvalidHandle;
  Client& client = *found->second;
  if (client.serverGone.load()) return kServerGone;
  const MidiHandle handle = lastHandle_ + 1;
  std::size_t slot = 0;
  const MidiStatus status = client.registerPort(
      name, isInput, isInput ? options_.inputRingBytes : options_.outputRingBytes,
      std::move(onReceive), handle, slot);
  if (status != kMidiOk) return status;
  lastHandle_ = handle;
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

MidiStatus JackMidiBackend::emit(MidiHandle source, const MidiPacketList& packets) {
  Endpoint endpoint;
  {
    std::lock_guard lock(mutex_);
    const auto found = endpoints_.find(source);
    if (found == endpoints_.end()) return kInvalidHandle;
    endpoint = found->second;
  }
  Client& client = *endpoint.client;
  PortSlot& slot = client.slots[endpoint.slot];
  if (client.serverGone.load()) return kServerGone;

  const std::size_t limit = client.eventLimit();
  std::size_t recordBytes = 0;
  bool tooLarge = false;
  packets.forEach([&](const MidiPacket& packet) {
    if (packet.data.size() > limit) tooLarge = true;
    recordBytes += sizeof(OutputRecord) + packet.data.size();
  });
  if (tooLarge) return kEventTooLarge;

  std::lock_guard lock(client.sendMutex);
  if (slot.handle != source || slot.isInput || !slot.owned) return kInvalidHandle;
  SpscByteRing& ring = slot.owned->ring;
  // Only this thread adds to the ring, so the space can only grow from here.
  if (ring.writeSpace() < recordBytes) return kOutputFull;
  // The cycle's start first: read after the clock it could be the newer one.
  const std::uint64_t cycleStartNs = client.cycleStartNs.load();
  const std::uint64_t nowNs = SystemClock::instance().uptimeNs();
  const std::uint64_t sinceCycleNs = nowNs > cycleStartNs ? nowNs - cycleStartNs : 0;
  const std::uint64_t phase = sinceCycleNs * client.sampleRate.load() / 1'000'000'000ull;
  const auto phaseFrames = static_cast<std::uint32_t>(std::min<std::uint64_t>(phase, UINT32_MAX));
  packets.forEach([&](const MidiPacket& packet) {
    if (packet.data.empty()) return;
    const OutputRecord record{phaseFrames, static_cast<std::uint32_t>(packet.data.size())};
    ring.write(&record, sizeof record, packet.data.data(), packet.data.size());
  });
  return kMidiOk;
}

MidiStatus JackMidiBackend::disposeEndpoint(MidiHandle handle) {
  Endpoint endpoint;
  {
    std::lock_guard lock(mutex_);
    const auto found = endpoints_.find(handle);
    if (found == endpoints_.end()) return kInvalidHandle;
    endpoint = found->second;
    endpoints_.erase(found);
  }
  retire(*endpoint.client, endpoint.client->slots[endpoint.slot]);
  return kMidiOk;
}

// Takes the slot out of use and leaves its port silent and unconnected. The
// slot can be taken again only once it owns no port in use, which comes last.
void JackMidiBackend::retire(Client& client, PortSlot& slot) {
  // Only this thread retires the slot, so what it owns stays put until then.
  LivePort& live = *slot.owned;
  // What was handed over still reaches the other side.
  if (!live.isInput) client.flush(live.ring);
  {
    std::lock_guard lock(client.sendMutex);
    slot.handle = 0;
  }
  slot.live.store(nullptr);
  // After a shutdown the server is gone and only closing the client is allowed.
  if (!client.serverGone.load()) jack_port_disconnect(client.jack, slot.registered);
  const bool outsideCycle = client.waitOutsideCycle();
  std::unique_ptr<LivePort> withdrawn;
  std::scoped_lock lock(client.receiveMutex, client.sendMutex);
  slot.onReceive = nullptr;
  withdrawn = std::move(slot.owned);
  // A cycle that outlasted the wait may still hold it.
  if (!outsideCycle) client.strandedPorts.push_back(std::move(withdrawn));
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
    for (auto it = endpoints_.begin(); it != endpoints_.end();) {
      if (it->second.client == client) {
        slots.push_back(it->second.slot);
        it = endpoints_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const std::size_t slot : slots) retire(*client, client->slots[slot]);
  closeClient(*client);
  return kMidiOk;
}

void JackMidiBackend::closeClient(Client& client) {
  client.stopping.store(true);
  sem_post(&client.inputReady);
  if (client.receiver.joinable()) {
    if (client.receiver.get_id() == std::this_thread::get_id()) {
      client.receiver.detach();
    } else {
      client.receiver.join();
    }
  }
  if (client.jack != nullptr) {
    if (!client.serverGone.load()) jack_deactivate(client.jack);
    jack_client_close(client.jack);
    client.jack = nullptr;
  }
}

std::string JackMidiBackend::describeStatus(MidiStatus status) const {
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
  if (bits & JackServerFailed) {
    return "cannot connect to the JACK server \"" + serverName + "\" (is it running?)";
  }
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

bool JackMidiBackend::serverGone(MidiHandle client) const {
  const auto found = findClient(client);
  return found && found->serverGone.load();
}

}  // namespace cuewright
