#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace cuewright {

// One MIDI packet: the bytes of one event, delivered or emitted together.
struct MidiPacket {
  // Received: the monotonic uptime (ns) at which the event reached the port,
  // where the back end knows it, else 0. Emitted: 0 means "now".
  std::uint64_t timeStamp = 0;
  std::span<const std::uint8_t> data;
};

// Packets laid one after another into a scratch buffer of fixed capacity:
// a 4-byte count, then per packet an 8-byte time stamp, a 2-byte length and
// the data. A packet that does not fit is refused whole. Header-only, so that
// back ends need no library of the ports.
class MidiPacketList {
 public:
  static constexpr std::size_t kHeaderBytes = 4;
  static constexpr std::size_t kPacketHeaderBytes = 10;
  static constexpr std::size_t kMaxPacketBytes = 0xFFFF;

  explicit MidiPacketList(std::size_t capacityBytes)
      : buffer_(std::max(capacityBytes, kHeaderBytes), 0) {}

  // A list just large enough for these packets, each with time stamp 0.
  static MidiPacketList of(const std::vector<std::vector<std::uint8_t>>& packets) {
    std::size_t bytes = kHeaderBytes;
    for (const auto& packet : packets) bytes += kPacketHeaderBytes + packet.size();
    MidiPacketList list(bytes);
    for (const auto& packet : packets) list.add(0, packet);
    return list;
  }

  // False, and the list unchanged, when the packet does not fit.
  bool add(std::uint64_t timeStamp, std::span<const std::uint8_t> data) {
    if (data.size() > kMaxPacketBytes) return false;
    if (buffer_.size() - used_ < kPacketHeaderBytes + data.size()) return false;
    const auto length = static_cast<std::uint16_t>(data.size());
    std::uint8_t* at = buffer_.data() + used_;
    std::memcpy(at, &timeStamp, sizeof timeStamp);
    std::memcpy(at + sizeof timeStamp, &length, sizeof length);
    if (!data.empty()) std::memcpy(at + kPacketHeaderBytes, data.data(), data.size());
    used_ += kPacketHeaderBytes + data.size();
    ++count_;
    const auto count = static_cast<std::uint32_t>(count_);
    std::memcpy(buffer_.data(), &count, sizeof count);
    return true;
  }

  std::size_t capacityBytes() const { return buffer_.size(); }
  std::size_t usedBytes() const { return used_; }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // Calls visit for every packet in list order.
  template <typename Visit>
  void forEach(Visit&& visit) const {
    std::size_t at = kHeaderBytes;
    for (std::size_t i = 0; i < count_; ++i) {
      MidiPacket packet;
      std::uint16_t length = 0;
      std::memcpy(&packet.timeStamp, buffer_.data() + at, sizeof packet.timeStamp);
      std::memcpy(&length, buffer_.data() + at + sizeof packet.timeStamp, sizeof length);
      packet.data = std::span<const std::uint8_t>(buffer_.data() + at + kPacketHeaderBytes, length);
      visit(packet);
      at += kPacketHeaderBytes + length;
    }
  }

  std::vector<std::vector<std::uint8_t>> packetBytes() const {
    std::vector<std::vector<std::uint8_t>> packets;
    forEach([&](const MidiPacket& packet) {
      packets.emplace_back(packet.data.begin(), packet.data.end());
    });
    return packets;
  }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t used_ = kHeaderBytes;
  std::size_t count_ = 0;
};

}  // namespace cuewright
