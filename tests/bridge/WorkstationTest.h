#pragma once

#include <cstdint>
#include <vector>

#include "BridgeFixture.h"
#include "midi/codec/MMCCodec.h"
#include "midi/codec/MTCCodec.h"
#include "midi/ports/MidiPortNames.h"

namespace cuewright::testing {

using Bytes = std::vector<std::uint8_t>;

inline CWTimecode tc(const char* text, const CWTimebase& timebase = CWTimebase::fps24) {
  return CWTimecode::parse(text, timebase).value();
}
// MMC as the bridge sends it, to the all-call device.
inline Bytes mmc(MMCAction action) {
  return MMCCodec::commandMessage(action, 0x7F);
}
inline Bytes locateTo(const char* text, const CWTimebase& timebase = CWTimebase::fps24) {
  return MMCCodec::locateMessage(tc(text, timebase), timebase, 0, 0x7F);
}

// The controller with a workstation on the other side of its ports: what
// the workstation sends comes in through the destination, what the bridge
// sends is read back from the source. Pro Tools runs and keystrokes are
// permitted unless a test says otherwise.
class WorkstationTest : public BridgeTest {
 protected:
  static constexpr pid_t kProToolsPid = 4242;

  WorkstationTest() { applications.applications = {{std::nullopt, "Pro Tools", kProToolsPid}}; }

  // MIDI the bridge sent since the last call.
  std::vector<Bytes> takeSent() {
    auto sent = ports.backend->emitted();
    std::vector<Bytes> fresh(sent.begin() + static_cast<std::ptrdiff_t>(sentSeen_), sent.end());
    sentSeen_ = sent.size();
    return fresh;
  }

  // One packet into the bridge's destination, stamped with the clock now,
  // and the main-thread work it causes.
  void receive(const Bytes& bytes) {
    ports.loopback->inject(kMidiDestinationName, MidiPacketList::of({bytes}));
    scheduler->runPending();
  }
  void fullFrame(const CWTimecode& timecode, const CWTimebase& timebase = CWTimebase::fps24) {
    const auto message = MTCCodec::fullFrameMessage(timecode, timebase, 0x7F);
    receive(Bytes(message.begin(), message.end()));
  }
  // The eight quarter-frame pieces of a time in one packet, forward: the
  // bridge reads a position two frames later.
  void quarterFrames(const CWTimecode& timecode, const CWTimebase& timebase = CWTimebase::fps24) {
    Bytes packet;
    for (int piece = 0; piece < 8; ++piece) {
      const auto message = MTCCodec::quarterFrameMessage(piece, timecode, timebase);
      packet.insert(packet.end(), message.begin(), message.end());
    }
    receive(packet);
  }
  void mmcIn(MMCAction action) { receive(mmc(action)); }
  void mmcLocateIn(const CWTimecode& timecode, const CWTimebase& timebase = CWTimebase::fps24) {
    receive(MMCCodec::locateMessage(timecode, timebase, 0, 0x7F));
  }

 private:
  std::size_t sentSeen_ = 0;
};

}  // namespace cuewright::testing
