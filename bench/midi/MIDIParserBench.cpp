// Throughput of the MIDI input parsers on what Pro Tools sends while it
// plays: quarter frames at 30 fps, MIDI clock at 120 bpm and now and then an
// MMC command, each message in its own packet as the MIDI system delivers
// them. Both parsers see every packet, as they do on the receive thread.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <vector>

#include "midi/codec/MIDIByteStreamParser.h"
#include "midi/codec/MMCCodec.h"
#include "timecode/CWTimecodeMath.h"

namespace cuewright {
namespace {

using Packet = std::vector<std::uint8_t>;

// One minute of input, in arrival order.
std::vector<Packet> playingStream() {
  const CWTimebase tb = CWTimebase::fps30;
  constexpr int kSeconds = 60;
  constexpr int kQuarterFramesPerSecond = 4 * 30;
  constexpr int kClocksPerSecond = 24 * 2;  // 24 per quarter note at 120 bpm
  std::vector<Packet> packets;
  int clocksSent = 0;
  for (int q = 0; q < kSeconds * kQuarterFramesPerSecond; ++q) {
    // A set of eight pieces describes the frame its first piece belongs to.
    const CWTimecode tc = CWTimecodeMath::frameNumberToTc(36000 * 30 + (q / 8) * 2, tb);
    const auto qf = MTCCodec::quarterFrameMessage(q % 8, tc, tb);
    packets.push_back({qf.begin(), qf.end()});
    while (clocksSent * kQuarterFramesPerSecond < (q + 1) * kClocksPerSecond) {
      packets.push_back({0xF8});
      ++clocksSent;
    }
    if (q % (2 * kQuarterFramesPerSecond) == 0) {
      packets.push_back(q % (4 * kQuarterFramesPerSecond) == 0
                            ? MMCCodec::locateMessage(tc, tb, 0, 0x7F)
                            : MMCCodec::commandMessage(MMCAction::play, 0x7F));
    }
  }
  return packets;
}

// The packets laid out one after the other, as the MIDI system hands over a
// packet list, with each packet's place in it.
struct PacketList {
  Packet bytes;
  std::vector<std::span<const std::uint8_t>> packets;
};

PacketList packetList(const std::vector<Packet>& packets) {
  PacketList list;
  for (const Packet& p : packets) list.bytes.insert(list.bytes.end(), p.begin(), p.end());
  std::size_t offset = 0;
  for (const Packet& p : packets) {
    list.packets.push_back(std::span<const std::uint8_t>(list.bytes).subspan(offset, p.size()));
    offset += p.size();
  }
  return list;
}

void reportBytes(benchmark::State& state, std::size_t bytesPerIteration) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytesPerIteration));
  // Shown in seconds per byte: read "5n" as 5 ns per byte.
  state.counters["time_per_byte"] = benchmark::Counter(
      static_cast<double>(bytesPerIteration),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// As the receive thread feeds: one packet at a time into a list it reuses.
template <typename Parser>
void feedPacketsReusingList(benchmark::State& state) {
  const PacketList list = packetList(playingStream());
  const std::optional<CWTimebase> hint = CWTimebase::fps30;
  Parser parser;
  decltype(parser.feed(list.bytes, hint)) items;
  items.reserve(16);
  for (auto _ : state) {
    for (const auto packet : list.packets) {
      items.clear();
      parser.feed(packet, hint, items);
      benchmark::DoNotOptimize(items.data());
    }
  }
  reportBytes(state, list.bytes.size());
}

template <typename Parser>
void feedPackets(benchmark::State& state) {
  const PacketList list = packetList(playingStream());
  const std::optional<CWTimebase> hint = CWTimebase::fps30;
  Parser parser;
  for (auto _ : state) {
    for (const auto packet : list.packets) benchmark::DoNotOptimize(parser.feed(packet, hint));
  }
  reportBytes(state, list.bytes.size());
}

template <typename Parser>
void feedOneBuffer(benchmark::State& state) {
  const PacketList list = packetList(playingStream());
  const std::optional<CWTimebase> hint = CWTimebase::fps30;
  Parser parser;
  for (auto _ : state) benchmark::DoNotOptimize(parser.feed(list.bytes, hint));
  reportBytes(state, list.bytes.size());
}

void MTCParserPerPacket(benchmark::State& s) {
  feedPackets<MIDIByteStreamParser>(s);
}
void MMCParserPerPacket(benchmark::State& s) {
  feedPackets<MMCByteStreamParser>(s);
}
void MTCParserOneBuffer(benchmark::State& s) {
  feedOneBuffer<MIDIByteStreamParser>(s);
}
void MMCParserOneBuffer(benchmark::State& s) {
  feedOneBuffer<MMCByteStreamParser>(s);
}

void MTCParserPerPacketReusingList(benchmark::State& s) {
  feedPacketsReusingList<MIDIByteStreamParser>(s);
}
void MMCParserPerPacketReusingList(benchmark::State& s) {
  feedPacketsReusingList<MMCByteStreamParser>(s);
}

BENCHMARK(MTCParserPerPacket);
BENCHMARK(MTCParserPerPacketReusingList);
BENCHMARK(MMCParserPerPacketReusingList);
BENCHMARK(MMCParserPerPacket);
BENCHMARK(MTCParserOneBuffer);
BENCHMARK(MMCParserOneBuffer);

}  // namespace
}  // namespace cuewright

BENCHMARK_MAIN();
