// Input: the process callback copies each event of an input port, with the
// instant it reached the port, into the port's ring, and signals; the receive
// thread, or the main loop, takes them out and runs the receive block, one
// packet per event.
#include <jack/midiport.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/linux/jack/JackClient.h"

namespace cuewright::jackmidi {
namespace {

// The most packets handed to a receive block at once.
constexpr std::size_t kMaxPacketsPerDelivery = 256;

struct InputRecord {
  std::uint64_t uptimeNs;
  std::uint32_t length;
};

}  // namespace

bool Client::readInput(SpscByteRing& ring, void* buffer, const CycleTime& time) {
  bool received = false;
  const jack_nframes_t count = jack_midi_get_event_count(buffer);
  for (jack_nframes_t i = 0; i < count; ++i) {
    jack_midi_event_t event;
    if (jack_midi_event_get(&event, buffer, i) != 0 || event.size == 0) continue;
    const InputRecord record{uptimeOfFrame(time, time.firstFrame + event.time),
                             static_cast<std::uint32_t>(event.size)};
    if (ring.write(&record, sizeof record, event.buffer, event.size)) {
      received = true;
    } else {
      droppedInput.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return received;
}

// The event's frame time on the uptime clock. JACK's clock is not the uptime
// clock (jackd2 1.9.21 reads CLOCK_MONOTONIC_RAW, which parts from
// CLOCK_MONOTONIC as NTP slews it), so the frame's distance from the cycle's
// start is measured on JACK's clock and laid off from the cycle's start on
// the uptime clock: over a period the two clocks' rates differ by far less
// than a microsecond. A cycle's frames span the period that begins as it
// wakes, so a stamp can lie up to a period after its delivery.
std::uint64_t Client::uptimeOfFrame(const CycleTime& time, jack_nframes_t frame) const {
  const jack_time_t frameUs = jack_frames_to_time(jack, frame);
  const auto fromCycleStartUs = static_cast<std::int64_t>(frameUs - time.jackUs);
  const std::int64_t uptimeNs = static_cast<std::int64_t>(time.uptimeNs) + fromCycleStartUs * 1000;
  return uptimeNs > 0 ? static_cast<std::uint64_t>(uptimeNs) : 0;
}

// An eventfd write is a single system call that never blocks: the counter
// cannot reach its limit, since every wake-up reads it back to zero.
void Client::signalInput() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(inputReady, &one, sizeof one);
}

void Client::receiveLoop() {
  for (;;) {
    pollfd ready{inputReady, POLLIN, 0};
    while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
    }
    if (stopping.load()) return;
    deliverInput();
  }
}

// The signal is read back first: input that lands during the delivery
// signals again, so none waits for the next cycle's.
void Client::deliverInput() {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t read = ::read(inputReady, &count, sizeof count);
  std::lock_guard lock(receiveMutex);
  for (auto& slot : slots) {
    if (slot.isInput && slot.owned && slot.onReceive) deliver(slot.owned->ring, slot.onReceive);
  }
}

void Client::deliver(SpscByteRing& ring, const MidiReceiveBlock& onReceive) {
  for (;;) {
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> packets;
    std::size_t listBytes = MidiPacketList::kHeaderBytes;
    InputRecord record;
    while (packets.size() < kMaxPacketsPerDelivery && ring.peek(&record, sizeof record)) {
      std::vector<std::uint8_t> bytes(record.length);
      ring.peek(bytes.data(), bytes.size(), sizeof record);
      ring.skip(sizeof record + record.length);
      listBytes += MidiPacketList::kPacketHeaderBytes + bytes.size();
      packets.emplace_back(record.uptimeNs, std::move(bytes));
    }
    if (packets.empty()) return;
    MidiPacketList list(listBytes);
    for (const auto& [uptimeNs, bytes] : packets) list.add(uptimeNs, bytes);
    onReceive(list);
  }
}

}  // namespace cuewright::jackmidi
