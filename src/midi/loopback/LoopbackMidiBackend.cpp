#include "midi/loopback/LoopbackMidiBackend.h"

namespace cuewright {

std::optional<MidiStatus> LoopbackMidiBackend::takeFault(Step step) {
  const auto found = faults_.find(step);
  if (found == faults_.end()) return std::nullopt;
  const MidiStatus status = found->second;
  faults_.erase(found);
  return status;
}

bool LoopbackMidiBackend::takeZeroHandle(Step step) {
  return zeroHandles_.erase(step) > 0;
}

MidiHandle LoopbackMidiBackend::nextHandle() {
  return ++lastHandle_;
}

MidiStatus LoopbackMidiBackend::createClient(std::string_view name, MidiHandle& client) {
  std::lock_guard lock(mutex_);
  if (const auto fault = takeFault(Step::createClient)) return *fault;
  for (const auto& [handle, existing] : clients_) {
    if (existing == name) return kNameInUse;
  }
  const MidiHandle handle = takeZeroHandle(Step::createClient) ? 0 : nextHandle();
  if (handle != 0) clients_.emplace(handle, std::string(name));
  calls_.push_back(Call{.step = Step::createClient, .handle = handle, .name = std::string(name)});
  client = handle;
  return kMidiOk;
}

MidiStatus LoopbackMidiBackend::createDestination(MidiHandle client, std::string_view name,
                                                  MidiReceiveBlock onReceive,
                                                  MidiHandle& destination) {
  std::lock_guard lock(mutex_);
  if (const auto fault = takeFault(Step::createDestination)) return *fault;
  if (!clients_.contains(client)) return kInvalidHandle;
  const MidiHandle handle = takeZeroHandle(Step::createDestination) ? 0 : nextHandle();
  if (handle != 0) {
    auto state = std::make_shared<Destination>();
    state->onReceive = std::move(onReceive);
    endpoints_.emplace(handle, Endpoint{client, std::string(name), false, std::move(state)});
  }
  calls_.push_back(
      Call{.step = Step::createDestination, .handle = handle, .name = std::string(name)});
  destination = handle;
  return kMidiOk;
}

MidiStatus LoopbackMidiBackend::createSource(MidiHandle client, std::string_view name,
                                             MidiHandle& source) {
  std::lock_guard lock(mutex_);
  if (const auto fault = takeFault(Step::createSource)) return *fault;
  if (!clients_.contains(client)) return kInvalidHandle;
  const MidiHandle handle = takeZeroHandle(Step::createSource) ? 0 : nextHandle();
  if (handle != 0) endpoints_.emplace(handle, Endpoint{client, std::string(name), true, nullptr});
  calls_.push_back(Call{.step = Step::createSource, .handle = handle, .name = std::string(name)});
  source = handle;
  return kMidiOk;
}

MidiStatus LoopbackMidiBackend::emit(MidiHandle source, const MidiPacketList& packets) {
  SourceListener listener;
  {
    std::lock_guard lock(mutex_);
    if (const auto fault = takeFault(Step::emit)) return *fault;
    const auto found = endpoints_.find(source);
    if (found == endpoints_.end() || !found->second.isSource) return kInvalidHandle;
    calls_.push_back(Call{.step = Step::emit,
                          .handle = source,
                          .scratchBytes = packets.capacityBytes(),
                          .packets = packets.packetBytes()});
    if (const auto l = listeners_.find(found->second.name); l != listeners_.end()) {
      listener = l->second;
    }
  }
  if (listener) packets.forEach([&](const MidiPacket& packet) { listener(packet.data); });
  return kMidiOk;
}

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
    if (const auto fault = takeFault(Step::disposeEndpoint)) return *fault;
    const auto found = endpoints_.find(endpoint);
    if (found == endpoints_.end()) return kInvalidHandle;
    destination = std::move(found->second.destination);
    endpoints_.erase(found);
    calls_.push_back(Call{.step = Step::disposeEndpoint, .handle = endpoint});
  }
  retire(std::move(destination));
  return kMidiOk;
}

MidiStatus LoopbackMidiBackend::disposeClient(MidiHandle client) {
  std::vector<std::shared_ptr<Destination>> destinations;
  {
    std::lock_guard lock(mutex_);
    if (const auto fault = takeFault(Step::disposeClient)) return *fault;
    if (clients_.erase(client) == 0) return kInvalidHandle;
    // Like the MIDI system: a client takes its remaining endpoints with it.
    for (auto it = endpoints_.begin(); it != endpoints_.end();) {
      if (it->second.client == client) {
        destinations.push_back(std::move(it->second.destination));
        it = endpoints_.erase(it);
      } else {
        ++it;
      }
    }
    calls_.push_back(Call{.step = Step::disposeClient, .handle = client});
  }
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
    for (const auto& [handle, endpoint] : endpoints_) {
      if (!endpoint.isSource && endpoint.name == destinationName) {
        destination = endpoint.destination;
        break;
      }
    }
  }
  if (!destination) return kNoSuchEndpoint;
  std::lock_guard delivering(destination->delivering);
  if (destination->onReceive) destination->onReceive(packets);
  return kMidiOk;
}

bool LoopbackMidiBackend::hasEndpoint(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (const auto& [handle, endpoint] : endpoints_) {
    if (endpoint.name == name) return true;
  }
  return false;
}

void LoopbackMidiBackend::failNext(Step step, MidiStatus status) {
  std::lock_guard lock(mutex_);
  faults_[step] = status;
}

void LoopbackMidiBackend::zeroHandleNext(Step step) {
  std::lock_guard lock(mutex_);
  zeroHandles_[step] = true;
}

std::vector<LoopbackMidiBackend::Call> LoopbackMidiBackend::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::vector<std::uint8_t>> LoopbackMidiBackend::emitted() const {
  std::lock_guard lock(mutex_);
  std::vector<std::vector<std::uint8_t>> packets;
  for (const auto& call : calls_) {
    if (call.step == Step::emit)
      packets.insert(packets.end(), call.packets.begin(), call.packets.end());
  }
  return packets;
}

}  // namespace cuewright
