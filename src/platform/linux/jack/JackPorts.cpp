// The port slots: taking one (a new JACK port, or the retired port of a
// disposed endpoint of the same name and direction), retiring it, and what
// the process callback does with each.
#include <jack/midiport.h>

#include "platform/linux/jack/JackClient.h"
#include "platform/linux/jack/JackMidiBackend.h"

namespace cuewright::jackmidi {

MidiStatus Client::registerPort(std::string_view name, bool isInput, std::size_t ringBytes,
                                MidiReceiveBlock onReceive, MidiHandle handle,
                                std::size_t& slotIndex) {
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
  if (slot == nullptr) return JackMidiBackend::kTooManyPorts;

  const bool firstUse = slot->registered == nullptr;
  if (firstUse) {
    const std::string portName(name);
    slot->registered = jack_port_register(jack, portName.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                          isInput ? JackPortIsInput : JackPortIsOutput, 0);
    if (slot->registered == nullptr) return JackMidiBackend::kPortNotRegistered;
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

// Takes the slot out of use and leaves its port silent and unconnected. The
// slot can be taken again only once it owns no port in use, which comes last.
void Client::retire(PortSlot& slot) {
  // Only this thread retires the slot, so what it owns stays put until then.
  LivePort& live = *slot.owned;
  // What was handed over still reaches the other side.
  if (!live.isInput) flush(live.ring);
  {
    std::lock_guard lock(sendMutex);
    slot.handle = 0;
  }
  slot.live.store(nullptr);
  // After a shutdown the server is gone and only closing the client is allowed.
  if (!serverGone.load()) jack_port_disconnect(jack, slot.registered);
  const bool outsideCycle = waitOutsideCycle();
  std::unique_ptr<LivePort> withdrawn;
  std::scoped_lock lock(receiveMutex, sendMutex);
  slot.onReceive = nullptr;
  withdrawn = std::move(slot.owned);
  // A cycle that outlasted the wait may still hold it.
  if (!outsideCycle) strandedPorts.push_back(std::move(withdrawn));
}

void Client::serve(PortSlot& slot, jack_nframes_t frames, const CycleTime& time, bool& received) {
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
  if (buffer != nullptr && readInput(live->ring, buffer, time)) received = true;
}

}  // namespace cuewright::jackmidi
