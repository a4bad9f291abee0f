#include "midi/ports/MidiPorts.h"

#include <algorithm>
#include <cstdio>

#include "config/BuildConfig.h"
#include "support/SystemLog.h"

namespace cuewright {
namespace {

// Room for the list and packet headers, so one MMC or MTC message always fits.
constexpr std::size_t kScratchHeadroomBytes = 256;
constexpr std::size_t kScratchMinimumBytes = 1024;

std::string describe(const MidiBackend& backend, MidiStatus status) {
  std::string text = "MIDI system error " + std::to_string(status);
  const std::string words = backend.describeStatus(status);
  if (!words.empty()) text += ": " + words;
  return text;
}

// One main-thread work item for one decoded item: the owner's callback is read
// when it runs, and nothing runs once the object is gone.
template <typename Item>
void deliver(MainThreadScheduler& mainThread, const std::weak_ptr<MidiPorts>& weak,
             std::function<void(const Item&)> MidiPorts::*callback, Item item) {
  mainThread.post([weak, callback, item = std::move(item)] {
    const auto self = weak.lock();
    if (!self || !((*self).*callback)) return;
    const auto run = (*self).*callback;
    run(item);
  });
}

// When a packet arrived, on the wall and the uptime clocks.
struct Arrival {
  std::chrono::system_clock::time_point wall;
  std::uint64_t uptimeNs;
};

// A back end that knows when the event reached its port stamps the packet
// with that uptime (JACK: the event's frame time, which can lie up to a
// period after its delivery); the wall clock follows it by the distance
// between the two clocks, read together now. An unstamped packet arrived now.
Arrival arrivalOf(const Clock& clock, std::uint64_t timeStamp) {
  const auto wall = clock.wallNow();
  const std::uint64_t uptimeNs = clock.uptimeNs();
  if (timeStamp == 0) return {wall, uptimeNs};
  const std::chrono::nanoseconds fromNow(static_cast<std::int64_t>(timeStamp - uptimeNs));
  return {wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(fromNow),
          timeStamp};
}

}  // namespace

MidiPorts::Created MidiPorts::create(std::shared_ptr<MidiBackend> backend,
                                               MainThreadScheduler& mainThread,
                                               const Clock& clock) {
  std::shared_ptr<MidiPorts> bridge(new MidiPorts(backend, mainThread, clock));
  const MidiStatus status = bridge->build();
  if (status != kMidiOk) {
    MidiError error{.code = status, .description = describe(*backend, status)};
    // Teardown disposes whatever was created before the failing step.
    bridge.reset();
    return error;
  }
  return bridge;
}

MidiPorts::MidiPorts(std::shared_ptr<MidiBackend> backend,
                               MainThreadScheduler& mainThread, const Clock& clock)
    : backend_(std::move(backend)),
      framing_(backend_->inputFraming()),
      mainThread_(mainThread),
      clock_(clock) {}

MidiStatus MidiPorts::build() {
  isReady_ = false;
  MidiStatus status = backend_->createClient(kMidiClientName, client_);
  if (status != kMidiOk) return status;

  // The block runs on the MIDI system's thread and keeps no strong reference:
  // teardown disposes the destination, which waits for a running block, before
  // any field it uses goes away.
  const std::weak_ptr<MidiPorts> weak = weak_from_this();
  status = backend_->createDestination(
      client_, kMidiDestinationName,
      [weak, this](const MidiPacketList& packets) {
        if (weak.expired()) return;
        receive(packets);
      },
      inputDestination_);
  if (status != kMidiOk) return status;

  MidiHandle source = 0;
  status = backend_->createSource(client_, kMidiSourceName, source);
  if (status != kMidiOk) return status;
  outputSource_.store(source);

  isReady_ = true;
  return kMidiOk;
}

MidiPorts::~MidiPorts() {
  stopGenerator();
  if (inputDestination_ != 0) {
    backend_->disposeEndpoint(inputDestination_);
    inputDestination_ = 0;
  }
  if (const MidiHandle source = outputSource_.exchange(0); source != 0) {
    backend_->disposeEndpoint(source);
  }
  if (client_ != 0) {
    backend_->disposeClient(client_);
    client_ = 0;
  }
  onMTC = nullptr;
  onMMC = nullptr;
}

void MidiPorts::setTimebaseHint(std::optional<CWTimebase> hint) {
  std::lock_guard lock(inputLock_);
  storedTimebaseHint_ = hint;
}

std::optional<CWTimebase> MidiPorts::timebaseHint() const {
  std::lock_guard lock(inputLock_);
  return storedTimebaseHint_;
}

MIDIByteStreamParser MidiPorts::mtcParserState() const {
  std::lock_guard lock(inputLock_);
  return mtcParser_;
}

MMCByteStreamParser MidiPorts::mmcParserState() const {
  std::lock_guard lock(inputLock_);
  return mmcParser_;
}

void MidiPorts::receive(const MidiPacketList& packets) {
  const std::weak_ptr<MidiPorts> weak = weak_from_this();
  packets.forEach([&](const MidiPacket& packet) {
    const auto [receivedAt, receivedUptimeNs] = arrivalOf(clock_, packet.timeStamp);
    const std::vector<std::uint8_t> bytes(packet.data.begin(), packet.data.end());

    std::vector<MTCDecodedPosition> positions;
    std::vector<MMCDecodedCommand> commands;
    {
      std::lock_guard lock(inputLock_);
      positions = mtcParser_.feed(bytes, storedTimebaseHint_);
      commands = mmcParser_.feed(bytes, storedTimebaseHint_);
      if (framing_ == PacketFraming::wholeMessages) {
        mtcParser_.endEvent();
        mmcParser_.endEvent();
      }
    }

    for (auto& position : positions) {
      deliver(mainThread_, weak, &MidiPorts::onMTC,
              ReceivedMTC{std::move(position), receivedAt, receivedUptimeNs});
    }
    for (auto& command : commands) {
      deliver(mainThread_, weak, &MidiPorts::onMMC,
              ReceivedMMC{std::move(command), receivedAt, receivedUptimeNs});
    }
  });
}

void MidiPorts::sendCommand(MMCAction action) {
  sendBytes(MMCCodec::commandMessage(action, mmcDeviceID.load()));
}

void MidiPorts::sendStop() {
  sendCommand(MMCAction::stop);
}

void MidiPorts::sendPlay() {
  sendCommand(MMCAction::play);
}

void MidiPorts::sendPause() {
  sendCommand(MMCAction::pause);
}

SendReceipt MidiPorts::sendLocate(const CWTimecode& timecode, const CWTimebase& timebase) {
  return sendBytes(MMCCodec::locateMessage(timecode, timebase, 0, mmcDeviceID.load()));
}

SendReceipt MidiPorts::send(std::span<const std::uint8_t> bytes) {
  return sendBytes(bytes);
}

// The caller's own thread hands the packet over: a send is one copy into the
// back end's output, cheaper than waking another thread and waiting for it.
// The lock keeps emissions one at a time, in the order they took it.
SendReceipt MidiPorts::sendBytes(std::span<const std::uint8_t> bytes) {
  const MidiHandle source = outputSource_.load();
  if (source == 0 || bytes.empty()) return {kSendNotHandedOver, clock_.uptimeNs()};
  std::lock_guard lock(sendLock_);
  return transmit(bytes, source);
}

SendReceipt MidiPorts::transmit(std::span<const std::uint8_t> bytes, MidiHandle source) {
  MidiPacketList packets(std::max(bytes.size() + kScratchHeadroomBytes, kScratchMinimumBytes));
  if (!packets.add(0, bytes)) {
    systemlog::write(kLogPacketDidNotFit);
    return {kSendNotHandedOver, clock_.uptimeNs()};
  }
  const std::uint64_t sentUptimeNs = clock_.uptimeNs();
  const MidiStatus status = backend_->emit(source, packets);
  if (status != kMidiOk) {
    char line[128];
    std::snprintf(line, sizeof line, kLogMIDIReceivedFailed, static_cast<int>(status));
    systemlog::write(line);
  }
  return {status, sentUptimeNs};
}

MTCGenerator& MidiPorts::generator() {
  std::call_once(generatorOnce_, [this] {
    // Like the receive block: no strong reference, and teardown stops the
    // generator (waiting for its queue) before any field goes away.
    const std::weak_ptr<MidiPorts> weak = weak_from_this();
    generator_ = MTCGenerator::create([weak, this](std::span<const std::uint8_t> bytes) {
      if (weak.expired()) return;
      sendBytes(bytes);
    });
  });
  return *generator_;
}

void MidiPorts::stopGenerator() {
  MTCGenerator& gen = generator();
  if (SerialQueue::currentSpecific(gen.queueKey()).has_value()) {
    gen.stop();
  } else {
    gen.queue().sync([&gen] { gen.stop(); });
  }
  // A send under way on another thread, the generator's last output
  // included, has left once the lock is free.
  std::lock_guard lock(sendLock_);
}

}  // namespace cuewright
