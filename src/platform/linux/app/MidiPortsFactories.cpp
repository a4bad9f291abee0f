/*
 * Turns a back end's name into a ports factory; a name other than the two matched here gives an
 * error that lists them.
 */
#include "platform/linux/app/MidiPortsFactories.h"

#include <string>

#include "platform/linux/jack/JackMidiBackend.h"

namespace cuewright {

Result<std::unique_ptr<BackendMidiPortsFactory>> makeMidiPortsFactory(
    std::string_view backend, MainThreadScheduler& mainThread, const Clock& clock) {
  if (backend == "jack") {
    // Input reaches the main loop straight from the process callback.
    auto jack =
        std::make_shared<JackMidiBackend>(JackMidiBackend::Options{.deliverOn = &mainThread});
    // Captures the JACK back end by its own type, since the factory keeps it only as a
    // MidiBackend; the capture also keeps it alive.
    auto lost = [jack](const MidiPorts& ports) { return jack->serverGone(ports.client()); };
    return std::make_unique<BackendMidiPortsFactory>(jack, std::move(lost), mainThread, clock);
  }
  if (backend == "loopback") {
    // With no test given, lost() is false for these ports.
    return std::make_unique<BackendMidiPortsFactory>(std::make_shared<LoopbackMidiBackend>(),
                                                     nullptr, mainThread, clock);
  }
  return Error{.message =
                   "unknown MIDI back end \"" + std::string(backend) + "\": use jack or loopback"};
}

}  // namespace cuewright
