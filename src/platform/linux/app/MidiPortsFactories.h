#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "bridge/PlatformServices.h"
#include "midi/loopback/LoopbackMidiBackend.h"
#include "support/Clock.h"
#include "support/Error.h"
#include "support/MainThreadScheduler.h"

namespace cuewright {

// Ports over one back end, made anew on each create().
class BackendMidiPortsFactory final : public MidiPortsFactory {
 public:
  using LostTest = std::function<bool(const MidiPorts& ports)>;

  // The scheduler and clock must outlive the factory and every port it made.
  BackendMidiPortsFactory(std::shared_ptr<MidiBackend> backend, LostTest lost,
                          MainThreadScheduler& mainThread, const Clock& clock)
      : backend_(std::move(backend)),
        lost_(std::move(lost)),
        mainThread_(mainThread),
        clock_(clock) {}

  MidiPorts::Created create() override {
    return MidiPorts::create(backend_, mainThread_, clock_);
  }
  bool lost(const MidiPorts& ports) const override { return lost_ && lost_(ports); }

  const std::shared_ptr<MidiBackend>& backend() const { return backend_; }

 private:
  std::shared_ptr<MidiBackend> backend_;
  LostTest lost_;
  MainThreadScheduler& mainThread_;
  const Clock& clock_;
};

// The back ends a bridge can run on: "jack" (ports other JACK clients
// connect to; a stopped server loses them) or "loopback" (in the process,
// for tests and demonstrations).
Result<std::unique_ptr<BackendMidiPortsFactory>> makeMidiPortsFactory(
    std::string_view backend, MainThreadScheduler& mainThread, const Clock& clock);

}  // namespace cuewright
