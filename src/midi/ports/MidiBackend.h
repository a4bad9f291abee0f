#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "midi/ports/MidiPacketList.h"

namespace cuewright {

// 0 when the MIDI system accepted a call, its own error code otherwise.
using MidiStatus = std::int32_t;
// A client or endpoint of the MIDI system; 0 means none.
using MidiHandle = std::uint32_t;

inline constexpr MidiStatus kMidiOk = 0;

// How a MIDI system cuts its input into packets.
enum class PacketFraming {
  // Each packet holds whole messages, as a JACK event holds one: the end of a
  // packet ends a system-exclusive message still open, which was cut short.
  wholeMessages,
  // A long system-exclusive message may run on over several packets, as
  // CoreMIDI delivers one.
  messagesSpanPackets,
};

// Called by the MIDI system with the packets that arrived at a destination.
using MidiReceiveBlock = std::function<void(const MidiPacketList&)>;

// Another client of the MIDI system with a port connected to one of ours.
struct MidiPeer {
  std::string clientName;
  pid_t processIdentifier = 0;  // 0 when the MIDI system does not tell (JACK)

  friend bool operator==(const MidiPeer&, const MidiPeer&) = default;
};

// Called by the MIDI system, on a thread of its own, when a connection to a
// client's ports or a client of the system came or went.
using MidiPeersChangedBlock = std::function<void()>;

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

  // How the packets it delivers cut the input; a back end whose packets may
  // end inside a message says so.
  virtual PacketFraming inputFraming() const { return PacketFraming::wholeMessages; }

  // The other clients connected to the client's ports, each once, in the
  // order of their first connection still standing. A system that cannot
  // tell has none.
  virtual std::vector<MidiPeer> connectedPeers(MidiHandle /*client*/) const { return {}; }
  // Replaces the block called after the peers may have changed, until the
  // client is disposed; an empty block stops the calls.
  virtual void watchPeers(MidiHandle /*client*/, MidiPeersChangedBlock /*changed*/) {}
  // What the system calls its clients, for texts ("JACK client").
  virtual std::string peerKind() const { return "MIDI client"; }

  // Words for a status of this back end, for error descriptions; may be empty.
  virtual std::string describeStatus(MidiStatus status) const = 0;
};

}  // namespace cuewright
