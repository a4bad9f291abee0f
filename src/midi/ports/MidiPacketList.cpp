/*
 * Keeps MIDI packets back to back in one byte buffer of fixed capacity. A header with the packet
 * count comes first, then for each packet a time stamp, a 16-bit length and the data. add appends
 * at used_, and forEach walks the same layout from kHeaderBytes.
 */
#include <algorithm>
#include <cstring>

#include "midi/ports/MidiBackend.h"

namespace cuewright {

MidiPacketList::MidiPacketList(std::size_t capacityBytes)
    : buffer_(std::max(capacityBytes, kHeaderBytes), 0) {}

MidiPacketList MidiPacketList::of(const std::vector<std::vector<std::uint8_t>>& packets) {
  // Adds up the exact space that the add calls below will use.
  std::size_t bytes = kHeaderBytes;
  for (const auto& packet : packets) bytes += kPacketHeaderBytes + packet.size();
  MidiPacketList list(bytes);
  for (const auto& packet : packets) list.add(0, packet);
  return list;
}

bool MidiPacketList::add(std::uint64_t timeStamp, std::span<const std::uint8_t> data) {
  // Both checks come before any write, so a refused packet leaves the list as it was.
  if (data.size() > kMaxPacketBytes) return false;
  if (buffer_.size() - used_ < kPacketHeaderBytes + data.size()) return false;
  const auto length = static_cast<std::uint16_t>(data.size());
  std::uint8_t* at = buffer_.data() + used_;
  // Packets follow each other without padding, so fields may be unaligned and are copied bytewise.
  std::memcpy(at, &timeStamp, sizeof timeStamp);
  std::memcpy(at + sizeof timeStamp, &length, sizeof length);
  // An empty span may have a null pointer, which memcpy must not be given.
  if (!data.empty()) std::memcpy(at + kPacketHeaderBytes, data.data(), data.size());
  used_ += kPacketHeaderBytes + data.size();
  ++count_;
  const auto count = static_cast<std::uint32_t>(count_);
  std::memcpy(buffer_.data(), &count, sizeof count);
  return true;
}

void MidiPacketList::forEach(const std::function<void(const MidiPacket&)>& visit) const {
  std::size_t at = kHeaderBytes;
  for (std::size_t i = 0; i < count_; ++i) {
    MidiPacket packet;
    std::uint16_t length = 0;
    std::memcpy(&packet.timeStamp, buffer_.data() + at, sizeof packet.timeStamp);
    std::memcpy(&length, buffer_.data() + at + sizeof packet.timeStamp, sizeof length);
    // This view points into buffer_ and is good only as long as the list lives.
    packet.data = std::span<const std::uint8_t>(buffer_.data() + at + kPacketHeaderBytes, length);
    visit(packet);
    at += kPacketHeaderBytes + length;
  }
}

std::vector<std::vector<std::uint8_t>> MidiPacketList::packetBytes() const {
  std::vector<std::vector<std::uint8_t>> packets;
  forEach([&](const MidiPacket& packet) {
    packets.emplace_back(packet.data.begin(), packet.data.end());
  });
  return packets;
}

}  // namespace cuewright
