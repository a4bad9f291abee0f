#pragma once

#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "midi/codec/MMCCodec.h"
#include "midi/sim/DawTransport.h"
#include "platform/linux/jack/SpscByteRing.h"
#include "support/Error.h"
#include "timecode/CWTimebase.h"
#include "timecode/CWTimecode.h"

namespace cuewright::dawsim {

struct Options {
  std::string clientName = "cuewright-daw-sim";
  CWTimebase rate = CWTimebase::fps25;
  CWTimecode start{1, 0, 0, 0};
  bool reverse = false;
  bool playAtStart = false;
  bool connect = false;
};

// The workstation's side of the sync link as a JACK client: obeys MMC on its
// input port, sends MTC on its output port. The transport runs in the process
// callback, paced by the JACK frame clock; MMC is parsed on the caller's
// thread (run()) and handed to the callback as transport commands.
class DawSim {
 public:
  static constexpr const char* kInputPort = "MMC in";
  static constexpr const char* kOutputPort = "MTC out";

  explicit DawSim(Options options);
  ~DawSim();
  DawSim(const DawSim&) = delete;
  DawSim& operator=(const DawSim&) = delete;

  // Opens the client and its two ports and activates it.
  Status open();

  // Serves until stop is requested; an error when the server goes away first.
  Status run(const std::atomic<bool>& stopRequested,
             const std::function<void(const std::string&)>& report);

 private:
  static int process(jack_nframes_t frames, void* arg);
  static void shutdown(void* arg);
  void cycle(jack_nframes_t frames);

  void handle(const MMCDecodedCommand& command,
              const std::function<void(const std::string&)>& report);
  void ensureConnections();

  const Options options_;
  jack_client_t* jack_ = nullptr;
  jack_port_t* in_ = nullptr;
  jack_port_t* out_ = nullptr;
  std::atomic<bool> serverGone_{false};
  jackmidi::SpscByteRing received_{64 * 1024};
  jackmidi::SpscByteRing commands_{4096};
  MMCByteStreamParser parser_;

  // Owned by the process callback once the client is active.
  DawTransport transport_;
};

}  // namespace cuewright::dawsim
