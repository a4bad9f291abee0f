// Output: an emission is handed over once it is in the source's ring, each
// event with its phase in the cycle; the process callback writes it out at
// the matching frame offset of the next cycle.
#include <jack/midiport.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#include "platform/linux/jack/JackClient.h"
#include "platform/linux/jack/JackMidiBackend.h"
#include "support/Clock.h"

namespace cuewright::jackmidi {
namespace {

// Before the first cycle has measured a port buffer: room JACK needs for its
// own bookkeeping in a MIDI buffer, on the safe side.
constexpr std::size_t kMidiBufferOverheadBytes = 64;
// How long a source being disposed may take to get its last events out.
constexpr auto kFlushLimit = std::chrono::milliseconds(250);

struct OutputRecord {
  std::uint32_t phase;  // frames from the start of the last cycle to the emission
  std::uint32_t length;
};

}  // namespace

MidiStatus Client::send(PortSlot& slot, MidiHandle source, const MidiPacketList& packets) {
  if (serverGone.load()) return JackMidiBackend::kServerGone;
  const std::size_t limit = eventLimit();
  std::size_t recordBytes = 0;
  bool tooLarge = false;
  packets.forEach([&](const MidiPacket& packet) {
    if (packet.data.size() > limit) tooLarge = true;
    recordBytes += sizeof(OutputRecord) + packet.data.size();
  });
  if (tooLarge) return JackMidiBackend::kEventTooLarge;

  std::lock_guard lock(sendMutex);
  if (slot.handle != source || slot.isInput || !slot.owned) return JackMidiBackend::kInvalidHandle;
  SpscByteRing& ring = slot.owned->ring;
  // Only this thread adds to the ring, so the space can only grow from here.
  if (ring.writeSpace() < recordBytes) return JackMidiBackend::kOutputFull;
  // The cycle's start first: read after the clock it could be the newer one.
  const std::uint64_t cycleStart = cycleStartNs.load();
  const std::uint64_t nowNs = SystemClock::instance().uptimeNs();
  const std::uint64_t sinceCycleNs = nowNs > cycleStart ? nowNs - cycleStart : 0;
  const std::uint64_t phase = sinceCycleNs * sampleRate.load() / 1'000'000'000ull;
  const auto phaseFrames = static_cast<std::uint32_t>(std::min<std::uint64_t>(phase, UINT32_MAX));
  packets.forEach([&](const MidiPacket& packet) {
    if (packet.data.empty()) return;
    const OutputRecord record{phaseFrames, static_cast<std::uint32_t>(packet.data.size())};
    ring.write(&record, sizeof record, packet.data.data(), packet.data.size());
  });
  return kMidiOk;
}

// Each event goes out in the first cycle after its emission, as far into that
// cycle as it came after the start of the cycle before: events keep their
// spacing, and none waits more than one cycle.
void Client::writeOutput(SpscByteRing& ring, void* buffer, jack_nframes_t frames) {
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

void Client::flush(const SpscByteRing& ring) const {
  const auto limit = std::chrono::steady_clock::now() + kFlushLimit;
  while (ring.readSpace() > 0 && !serverGone.load() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

std::size_t Client::eventLimit() const {
  const std::size_t measured = maxEventBytes.load(std::memory_order_relaxed);
  if (measured != 0) return measured;
  const std::size_t buffer = jack_port_type_get_buffer_size(jack, JACK_DEFAULT_MIDI_TYPE);
  return buffer > kMidiBufferOverheadBytes ? buffer - kMidiBufferOverheadBytes : 0;
}

}  // namespace cuewright::jackmidi
