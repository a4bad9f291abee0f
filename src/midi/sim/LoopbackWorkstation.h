#pragma once

#include <functional>
#include <memory>
#include <string>

#include "midi/loopback/LoopbackMidiBackend.h"
#include "midi/sim/DawTransport.h"
#include "support/Clock.h"

namespace cuewright::dawsim {

// The workstation simulator inside the process, on the loopback MIDI
// system: it obeys the MMC that the bridge's source emits and sends its MTC
// into the bridge's destination, paced by the monotonic clock. Its own
// thread does the work; nothing waits for it.
class LoopbackWorkstation {
 public:
  struct Options {
    CWTimebase rate = CWTimebase::fps24;
    CWTimecode start{1, 0, 0, 0};
    bool reverse = false;
    bool playAtStart = true;
  };
  // Each command obeyed or ignored, in words; called on the simulator's
  // thread.
  using Report = std::function<void(const std::string& line)>;

  // Listens to the bridge's source at once; the bridge's endpoints may come
  // and go while it runs.
  LoopbackWorkstation(std::shared_ptr<LoopbackMidiBackend> midi, const Clock& clock,
                      Options options, Report report = {});
  // Stops the thread and stops listening.
  ~LoopbackWorkstation();
  LoopbackWorkstation(const LoopbackWorkstation&) = delete;
  LoopbackWorkstation& operator=(const LoopbackWorkstation&) = delete;

  // Any thread: plays at another frame rate from the next cycle on.
  void setRate(const CWTimebase& rate);
  // Where the transport is now (any thread).
  CWTimecode position() const;
  bool rolling() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace cuewright::dawsim
