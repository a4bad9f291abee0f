/*
 * Runs a simulated workstation on the bridge's own loopback MIDI ports and adds it to the list of
 * running applications. start() builds the object together with its simulator; follow() comes
 * after it and ties the simulator's frame rate to the model.
 */
#include "DemoWorkstation.h"

#include <unistd.h>

#include "platform/linux/app/ProcRunningApplications.h"

namespace cuewright {
namespace {

// The name the bridge's detection looks for.
constexpr const char* kWorkstationName = "Pro Tools";

}  // namespace

std::vector<RunningApplication> DemoWorkstation::WithSimulator::list() const {
  auto applications = system_->list();
  // The entry carries this process's own ID, since the simulator runs inside it.
  applications.push_back({std::nullopt, std::string(kWorkstationName), ::getpid()});
  return applications;
}

Result<std::unique_ptr<DemoWorkstation>> DemoWorkstation::start(
    const BackendMidiPortsFactory& ports, std::shared_ptr<MainThreadScheduler> mainThread,
    const Clock& clock, std::function<void(std::string_view)> say) {
  auto loopback = std::dynamic_pointer_cast<LoopbackMidiBackend>(ports.backend());
  if (!loopback) return Error{.message = "the demonstration needs the loopback MIDI back end"};
  std::unique_ptr<DemoWorkstation> demo(
      new DemoWorkstation(std::make_unique<ProcRunningApplications>()));
  auto report = [mainThread, say = std::move(say)](const std::string& line) {
    // The posted call has its own copies of say and the text, so it does not need the simulator to
    // be there still when it runs.
    mainThread->post([say, text = "workstation simulator: " + line] { say(text); });
  };
  demo->simulator_ = std::make_unique<dawsim::LoopbackWorkstation>(
      std::move(loopback), clock, dawsim::LoopbackWorkstation::Options{}, std::move(report));
  return demo;
}

void DemoWorkstation::follow(BridgeModel& model) {
  // The present rate is set directly; later ones come through the observer.
  simulator_->setRate(model.configuredTimebase());
  observation_ = model.observe([this, &model](BridgeField field) {
    // A configure command announces its rate through the timebase text.
    if (field == BridgeField::detectedTimebase) simulator_->setRate(model.configuredTimebase());
  });
}

}  // namespace cuewright
