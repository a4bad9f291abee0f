#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cuewright {

// 0 when the MIDI system accepted a call, its own error code otherwise.
using MidiStatus = std::int32_t;
// A client or endpoint of the MIDI system; 0 means none.
using MidiHandle = std::uint32_t;

inline constexpr MidiStatus kMidiOk = 0;

// One MIDI packet: the bytes of one event, delivered or emitted together.
struct MidiPacket {
  std::uint64_t timeStamp = 0;  // 0 means "now"
  std::span<const std::uint8_t> data;
};

// Packets laid one after another into a scratch buffer of fixed capacity:
// a 4-byte count, then per packet an 8-byte time stamp, a 2-byte length and
// the data. A packet that does not fit is refused whole.
class MidiPacketList {
 public:
  static constexpr std::size_t kHeaderBytes = 4;
  static constexpr std::size_t kPacketHeaderBytes = 10;
  static constexpr std::size_t kMaxPacketBytes = 0xFFFF;

  explicit MidiPacketList(std::size_t capacityBytes);

  // A list just large enough for these packets, each with time stamp 0.
  static MidiPacketList of(const std::vector<std::vector<std::uint8_t>>& packets);

  // False, and the list unchanged, when the packet does not fit.
  bool add(std::uint64_t timeStamp, std::span<const std::uint8_t> data);

  std::size_t capacityBytes() const { return buffer_.size(); }
  std::size_t usedBytes() const { return used_; }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // Calls visit for every packet in list order.
  void forEach(const std::function<void(const MidiPacket&)>& visit) const;
  std::vector<std::vector<std::uint8_t>> packetBytes() const;

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t used_ = kHeaderBytes;
  std::size_t count_ = 0;
};

// Called by the MIDI system with the packets that arrived at a destination.
using MidiReceiveBlock = std::function<void(const MidiPacketList&)>;

// What the MIDI ports need of a MIDI system. Every call returns a status;
// handles are written only when the status is 0.
class MidiBackend {
 public:
  virtual ~MidiBackend() = default;

  virtual MidiStatus createClient(std::string_view name, MidiHandle& client) = 0;

  // A destination other applications send to; onReceive runs on a thread of
  // the MIDI system, never for two packet lists at once.
  virtual MidiStatus createDestination(MidiHandle client, std::string_view name,
                                       MidiReceiveBlock onReceive, MidiHandle& destination) = 0;

  // A source other applications receive from.
  virtual MidiStatus createSource(MidiHandle client, std::string_view name, MidiHandle& source) = 0;

  // Hands the packets to the MIDI system as if they came from the source.
  // Each packet leaves as one event, whole, or the call is refused.
  virtual MidiStatus emit(MidiHandle source, const MidiPacketList& packets) = 0;

  // After it returns the endpoint's receive block is neither running nor
  // called again.
  virtual MidiStatus disposeEndpoint(MidiHandle endpoint) = 0;
  virtual MidiStatus disposeClient(MidiHandle client) = 0;

  // Words for a status of this back end, for error descriptions; may be empty.
  virtual std::string describeStatus(MidiStatus status) const = 0;
};

}  // namespace cuewright
