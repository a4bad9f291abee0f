#pragma once

#include <memory>
#include <vector>

#include "bridge/BridgeModel.h"
#include "bridge/PlatformServices.h"
#include "midi/sim/LoopbackWorkstation.h"
#include "platform/linux/app/MidiPortsFactories.h"
#include "support/Error.h"
#include "support/MainThreadScheduler.h"

namespace cuewright {

// --demo: the workstation simulator inside the bridge, on its loopback MIDI
// ports. It rolls from 01:00:00:00 at start, obeys the bridge's locate,
// play, pause and stop, plays at the frame rate the page configures, and
// counts as the running workstation for the bridge's detection.
class DemoWorkstation {
 public:
  // The ports must be loopback ones. Each command the simulator obeys is
  // said through `say`, on the main thread.
  static Result<std::unique_ptr<DemoWorkstation>> start(
      const BackendMidiPortsFactory& ports, std::shared_ptr<MainThreadScheduler> mainThread,
      const Clock& clock, std::function<void(std::string_view)> say);

  // The system's applications and the simulator among them.
  RunningApplications& applications() { return applications_; }

  // Plays at the controller's configured frame rate from now on.
  void follow(BridgeModel& model);

 private:
  class WithSimulator final : public RunningApplications {
   public:
    explicit WithSimulator(std::unique_ptr<RunningApplications> system)
        : system_(std::move(system)) {}
    std::vector<RunningApplication> list() const override;

   private:
    std::unique_ptr<RunningApplications> system_;
  };

  explicit DemoWorkstation(std::unique_ptr<RunningApplications> system)
      : applications_(std::move(system)) {}

  WithSimulator applications_;
  std::unique_ptr<dawsim::LoopbackWorkstation> simulator_;
  std::shared_ptr<void> observation_;
};

}  // namespace cuewright
