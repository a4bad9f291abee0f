#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "midi/ports/MidiBackend.h"

namespace cuewright {

// A MIDI system inside the process. A peer in the same process listens to
// what a source emits and injects packets into a destination, each by name.
// Every call is recorded, and any step can be made to fail, for tests.
class LoopbackMidiBackend final : public MidiBackend {
 public:
  static constexpr MidiStatus kInvalidHandle = -10830;
  static constexpr MidiStatus kNameInUse = -10831;
  static constexpr MidiStatus kNoSuchEndpoint = -10832;

  enum class Step {
    createClient,
    createDestination,
    createSource,
    emit,
    disposeEndpoint,
    disposeClient
  };

  struct Call {
    Step step;
    MidiHandle handle = 0;                             // the handle created, used or disposed
    std::string name{};                                // for the create steps
    std::size_t scratchBytes = 0;                      // for emit: capacity of the packet list
    std::vector<std::vector<std::uint8_t>> packets{};  // for emit

    friend bool operator==(const Call&, const Call&) = default;
  };

  using SourceListener = std::function<void(std::span<const std::uint8_t> packet)>;

  MidiStatus createClient(std::string_view name, MidiHandle& client) override;
  MidiStatus createDestination(MidiHandle client, std::string_view name, MidiReceiveBlock onReceive,
                               MidiHandle& destination) override;
  MidiStatus createSource(MidiHandle client, std::string_view name, MidiHandle& source) override;
  MidiStatus emit(MidiHandle source, const MidiPacketList& packets) override;
  MidiStatus disposeEndpoint(MidiHandle endpoint) override;
  MidiStatus disposeClient(MidiHandle client) override;
  std::string describeStatus(MidiStatus status) const override;

  // Peer side. The listener runs on the emitting thread for every packet that
  // a source of that name emits, including sources created later.
  void listen(std::string_view sourceName, SourceListener listener);
  // Runs the destination's receive block on the calling thread.
  MidiStatus inject(std::string_view destinationName, const MidiPacketList& packets);
  bool hasEndpoint(std::string_view name) const;

  // Faults: the next call of step returns status and changes nothing.
  void failNext(Step step, MidiStatus status);
  // The next call of a create step reports success but hands out handle 0.
  void zeroHandleNext(Step step);

  std::vector<Call> calls() const;
  // The packets emitted so far, in order, from every source.
  std::vector<std::vector<std::uint8_t>> emitted() const;

 private:
  struct Destination {
    std::mutex delivering;
    MidiReceiveBlock onReceive;
  };
  struct Endpoint {
    MidiHandle client = 0;
    std::string name;
    bool isSource = false;
    std::shared_ptr<Destination> destination;
  };

  std::optional<MidiStatus> takeFault(Step step);
  bool takeZeroHandle(Step step);
  MidiHandle nextHandle();
  void retire(std::shared_ptr<Destination> destination);

  mutable std::mutex mutex_;
  MidiHandle lastHandle_ = 0;
  std::map<MidiHandle, std::string> clients_;
  std::map<MidiHandle, Endpoint> endpoints_;
  std::map<std::string, SourceListener, std::less<>> listeners_;
  std::map<Step, MidiStatus> faults_;
  std::map<Step, bool> zeroHandles_;
  std::vector<Call> calls_;
};

}  // namespace cuewright
