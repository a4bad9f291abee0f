#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "midi/ports/MidiBackend.h"

namespace cuewright::testing {

// Wraps a MIDI back end and records every call made of it, the packets of
// every emission included. Any step can be made to fail, and a create step
// to hand out handle 0, without the wrapped back end seeing the call.
class RecordingMidiBackend final : public MidiBackend {
 public:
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
    MidiStatus status = kMidiOk;

    friend bool operator==(const Call&, const Call&) = default;
  };

  explicit RecordingMidiBackend(std::shared_ptr<MidiBackend> inner) : inner_(std::move(inner)) {}

  MidiStatus createClient(std::string_view name, MidiHandle& client) override {
    return create(Step::createClient, name, client,
                  [&](MidiHandle& out) { return inner_->createClient(name, out); });
  }
  MidiStatus createDestination(MidiHandle client, std::string_view name, MidiReceiveBlock onReceive,
                               MidiHandle& destination) override {
    return create(Step::createDestination, name, destination, [&](MidiHandle& out) {
      return inner_->createDestination(client, name, std::move(onReceive), out);
    });
  }
  MidiStatus createSource(MidiHandle client, std::string_view name, MidiHandle& source) override {
    return create(Step::createSource, name, source,
                  [&](MidiHandle& out) { return inner_->createSource(client, name, out); });
  }
  MidiStatus emit(MidiHandle source, const MidiPacketList& packets) override {
    Call call{.step = Step::emit,
              .handle = source,
              .scratchBytes = packets.capacityBytes(),
              .packets = packets.packetBytes()};
    call.status = fault(Step::emit).value_or(kMidiOk);
    if (call.status == kMidiOk) call.status = inner_->emit(source, packets);
    return record(std::move(call));
  }
  MidiStatus disposeEndpoint(MidiHandle endpoint) override {
    return dispose(Step::disposeEndpoint, endpoint,
                   [&] { return inner_->disposeEndpoint(endpoint); });
  }
  MidiStatus disposeClient(MidiHandle client) override {
    return dispose(Step::disposeClient, client, [&] { return inner_->disposeClient(client); });
  }
  std::string describeStatus(MidiStatus status) const override {
    return inner_->describeStatus(status);
  }
  std::vector<MidiPeer> connectedPeers(MidiHandle client) const override {
    return inner_->connectedPeers(client);
  }
  void watchPeers(MidiHandle client, MidiPeersChangedBlock changed) override {
    inner_->watchPeers(client, std::move(changed));
  }
  std::string peerKind() const override {
    std::lock_guard lock(mutex_);
    return peerKind_.value_or(inner_->peerKind());
  }
  // The peers are called this from now on ("JACK client", say).
  void callPeers(std::string kind) {
    std::lock_guard lock(mutex_);
    peerKind_ = std::move(kind);
  }
  PacketFraming inputFraming() const override {
    std::lock_guard lock(mutex_);
    return framing_.value_or(inner_->inputFraming());
  }

  // Ports made from now on see input cut into packets this way.
  void frameInputAs(PacketFraming framing) {
    std::lock_guard lock(mutex_);
    framing_ = framing;
  }

  // The next call of step returns status and does not reach the wrapped back end.
  void failNext(Step step, MidiStatus status) {
    std::lock_guard lock(mutex_);
    faults_[step] = status;
  }
  // The next call of a create step reports success but hands out handle 0.
  void zeroHandleNext(Step step) {
    std::lock_guard lock(mutex_);
    zeroHandles_.insert(step);
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<Call> callsOf(Step step) const {
    std::vector<Call> found;
    for (auto& call : calls()) {
      if (call.step == step) found.push_back(std::move(call));
    }
    return found;
  }
  // The packets emitted successfully so far, in order, from every source.
  std::vector<std::vector<std::uint8_t>> emitted() const {
    std::vector<std::vector<std::uint8_t>> packets;
    for (const auto& call : callsOf(Step::emit)) {
      if (call.status == kMidiOk)
        packets.insert(packets.end(), call.packets.begin(), call.packets.end());
    }
    return packets;
  }

 private:
  std::optional<MidiStatus> fault(Step step) {
    std::lock_guard lock(mutex_);
    const auto found = faults_.find(step);
    if (found == faults_.end()) return std::nullopt;
    const MidiStatus status = found->second;
    faults_.erase(found);
    return status;
  }
  bool zeroHandle(Step step) {
    std::lock_guard lock(mutex_);
    return zeroHandles_.erase(step) > 0;
  }

  template <typename Create>
  MidiStatus create(Step step, std::string_view name, MidiHandle& handle, Create&& make) {
    Call call{.step = step, .name = std::string(name)};
    if (const auto injected = fault(step)) {
      call.status = *injected;
    } else if (zeroHandle(step)) {
      handle = 0;
    } else {
      call.status = make(call.handle);
      if (call.status == kMidiOk) handle = call.handle;
    }
    return record(std::move(call));
  }

  template <typename Dispose>
  MidiStatus dispose(Step step, MidiHandle handle, Dispose&& release) {
    Call call{.step = step, .handle = handle};
    call.status = fault(step).value_or(kMidiOk);
    if (call.status == kMidiOk) call.status = release();
    return record(std::move(call));
  }

  MidiStatus record(Call call) {
    const MidiStatus status = call.status;
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    return status;
  }

  std::shared_ptr<MidiBackend> inner_;
  mutable std::mutex mutex_;
  std::map<Step, MidiStatus> faults_;
  std::set<Step> zeroHandles_;
  std::optional<PacketFraming> framing_;
  std::optional<std::string> peerKind_;
  std::vector<Call> calls_;
};

}  // namespace cuewright::testing
