#pragma once

#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "midi/codec/MMCCodec.h"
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

// The workstation's side of the sync link: obeys MMC on its input port, sends
// MTC on its output port. All MIDI output is produced in the process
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
  enum class Kind : std::uint8_t { stop, play, pause, locate };
  struct Command {
    Kind kind;
    std::int64_t frame;  // locate target, as a frame number at the sim's rate
  };

  static int process(jack_nframes_t frames, void* arg);
  static void shutdown(void* arg);
  void cycle(jack_nframes_t frames);
  void apply(const Command& command, void* out);
  void sendFullFrame(void* out, jack_nframes_t offset, std::int64_t frame);
  void sendDueQuarterFrames(void* out, jack_nframes_t frames);
  std::int64_t currentFrame() const;
  std::int64_t wrap(std::int64_t frame) const;

  void handle(const MMCDecodedCommand& command,
              const std::function<void(const std::string&)>& report);
  void ensureConnections();

  const Options options_;
  const std::int64_t framesPerDay_;
  jack_client_t* jack_ = nullptr;
  jack_port_t* in_ = nullptr;
  jack_port_t* out_ = nullptr;
  std::atomic<bool> serverGone_{false};
  jackmidi::SpscByteRing received_{64 * 1024};
  jackmidi::SpscByteRing commands_{4096};
  MMCByteStreamParser parser_;

  // Owned by the process callback.
  std::uint64_t sampleClock_ = 0;
  std::uint64_t sampleRate_ = 48000;
  bool rolling_ = false;
  std::int64_t position_ = 0;  // when rolling: where the roll started
  std::uint64_t rollStartSample_ = 0;
  std::uint64_t quarterFramesSent_ = 0;
};

}  // namespace cuewright::dawsim
