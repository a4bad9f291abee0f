#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "midi/codec/MIDIByteStreamParser.h"
#include "midi/codec/MMCCodec.h"
#include "midi/codec/MTCCodec.h"
#include "midi/ports/MTCGenerator.h"
#include "midi/ports/MidiBackend.h"
#include "midi/ports/MidiPortNames.h"
#include "support/Clock.h"
#include "support/Expected.h"
#include "support/MainThreadScheduler.h"
#include "support/SerialQueue.h"
#include "timecode/CWTimebase.h"
#include "timecode/CWTimecode.h"

namespace cuewright {

inline constexpr const char* kLogPacketDidNotFit =
    "Cuewright Dave Rudira: MIDI packet did not fit in output buffer";
// printf-style, with the refusing status.
inline constexpr const char* kLogMIDIReceivedFailed =
    "Cuewright Dave Rudira: MIDI input failed with status %d";

// Status of a send that handed nothing to the MIDI system.
inline constexpr MidiStatus kSendNotHandedOver = -1;

// A MIDI system error, reported in the OSStatus domain: code is the status
// the MIDI system returned, and the description names it.
struct MidiError {
  std::string domain = "OSStatus";
  MidiStatus code = 0;
  std::string description;

  friend bool operator==(const MidiError&, const MidiError&) = default;
};

// A decoded MTC position with the two clocks' readings at its packet's arrival.
struct ReceivedMTC {
  MTCDecodedPosition position;
  std::chrono::system_clock::time_point receivedAt;
  std::uint64_t receivedUptimeNs = 0;

  friend bool operator==(const ReceivedMTC&, const ReceivedMTC&) = default;
};

struct ReceivedMMC {
  MMCDecodedCommand command;
  std::chrono::system_clock::time_point receivedAt;
  std::uint64_t receivedUptimeNs = 0;

  friend bool operator==(const ReceivedMMC&, const ReceivedMMC&) = default;
};

// Outcome of one emission: 0, the MIDI system's refusal, or -1 when nothing
// was handed over; and the monotonic time just before the hand-over (or of
// the abandonment).
struct SendReceipt {
  MidiStatus status = 0;
  std::uint64_t sentUptimeNs = 0;

  friend bool operator==(const SendReceipt&, const SendReceipt&) = default;
};

// The bridge's MIDI client with its virtual destination (MTC and MMC from the
// workstation) and virtual source (MMC to it). Decoded input reaches the owner
// on the main thread; sends run one at a time, each on its caller's thread.
class MidiPorts : public std::enable_shared_from_this<MidiPorts> {
 public:
  using Created = Expected<std::shared_ptr<MidiPorts>, MidiError>;

  // The backend, scheduler and clock must outlive the object.
  static Created create(std::shared_ptr<MidiBackend> backend, MainThreadScheduler& mainThread,
                        const Clock& clock = SystemClock::instance());

  ~MidiPorts();
  MidiPorts(const MidiPorts&) = delete;
  MidiPorts& operator=(const MidiPorts&) = delete;

  // Set by the owner on the main thread; called there for every decoded item.
  std::function<void(const ReceivedMTC&)> onMTC;
  std::function<void(const ReceivedMMC&)> onMMC;

  // Device ID of outgoing MMC (its low 7 bits); 0x7F is the all-call device.
  std::atomic<std::uint8_t> mmcDeviceID{0x7F};

  void setTimebaseHint(std::optional<CWTimebase> hint);

  void sendStop();
  void sendPlay();
  void sendPause();
  SendReceipt sendLocate(const CWTimecode& timecode, const CWTimebase& timebase);
  SendReceipt send(std::span<const std::uint8_t> bytes);

  // Calls `changed` on the main thread after the peers connected to the
  // ports may have changed, once for a burst of changes; while this object
  // lives (MidiPortsPeers.cpp).
  void watchPeers(std::function<void()> changed);
  // The other clients connected to the ports, earliest connection first.
  std::vector<MidiPeer> connectedPeers() const;
  // What the MIDI system calls its clients ("JACK client").
  std::string peerKind() const;

  // Stops the generator and waits until every send under way has left.
  void stopGenerator();

  // The generator, created on first use.
  MTCGenerator& generator();

  std::optional<CWTimebase> timebaseHint() const;
  MidiHandle client() const { return client_; }
  MidiHandle inputDestination() const { return inputDestination_; }
  MidiHandle outputSource() const { return outputSource_.load(); }
  bool isReady() const { return isReady_; }
  bool hasGenerator() const { return generator_ != nullptr; }
  // Copies of the parsers' state, taken under the input lock.
  MIDIByteStreamParser mtcParserState() const;
  MMCByteStreamParser mmcParserState() const;

 private:
  MidiPorts(std::shared_ptr<MidiBackend> backend, MainThreadScheduler& mainThread,
            const Clock& clock);

  MidiStatus build();
  void receive(const MidiPacketList& packets);
  SendReceipt sendBytes(std::span<const std::uint8_t> bytes);
  SendReceipt transmit(std::span<const std::uint8_t> bytes, MidiHandle source);
  void sendCommand(MMCAction action);

  std::shared_ptr<MidiBackend> backend_;
  const PacketFraming framing_;
  MainThreadScheduler& mainThread_;
  const Clock& clock_;

  mutable std::mutex inputLock_;
  std::optional<CWTimebase> storedTimebaseHint_;
  MidiHandle client_ = 0;
  MidiHandle inputDestination_ = 0;
  std::atomic<MidiHandle> outputSource_{0};
  MIDIByteStreamParser mtcParser_;
  MMCByteStreamParser mmcParser_;
  std::once_flag generatorOnce_;
  std::shared_ptr<MTCGenerator> generator_;
  std::mutex sendLock_;  // held while one emission is handed over
  bool isReady_ = false;
};

}  // namespace cuewright
