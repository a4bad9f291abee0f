#include "DawSim.h"

#include <jack/midiport.h>

#include <chrono>
#include <thread>
#include <vector>

#include "midi/codec/MTCCodec.h"
#include "midi/ports/MidiPortNames.h"
#include "timecode/CWTimecodeMath.h"

namespace cuewright::dawsim {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(1);
constexpr auto kConnectInterval = std::chrono::milliseconds(250);
constexpr std::uint8_t kAllCallDevice = 0x7F;

std::int64_t frameNumber(const CWTimecode& tc, const CWTimebase& tb) {
  const auto frame = CWTimecodeMath::tcToFrameNumber(tc, tb);
  return frame ? *frame : 0;
}

void quiet(const char*) {}

}  // namespace

DawSim::DawSim(Options options)
    : options_(std::move(options)),
      framesPerDay_(frameNumber({24, 0, 0, 0}, options_.rate)),
      position_(frameNumber(options_.start, options_.rate)) {}

DawSim::~DawSim() {
  if (jack_ != nullptr) {
    if (!serverGone_.load()) jack_deactivate(jack_);
    jack_client_close(jack_);
  }
}

Status DawSim::open() {
  jack_set_error_function(quiet);
  jack_set_info_function(quiet);
  jack_status_t status{};
  jack_ = jack_client_open(options_.clientName.c_str(), JackNoStartServer, &status);
  if (jack_ == nullptr) {
    const char* server = std::getenv("JACK_DEFAULT_SERVER");
    return Error{
        "cannot open a JACK client: status " + std::to_string(status) + "; is the JACK server" +
            (server != nullptr && *server != '\0' ? std::string(" \"") + server + "\"" : "") +
            " running?",
        static_cast<int>(status)};
  }
  in_ = jack_port_register(jack_, kInputPort, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  out_ = jack_port_register(jack_, kOutputPort, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  if (in_ == nullptr || out_ == nullptr) return Error{"cannot register the JACK MIDI ports"};
  sampleRate_ = jack_get_sample_rate(jack_);
  if (options_.playAtStart) {
    rolling_ = true;
    quarterFramesSent_ = 0;
  }
  jack_set_process_callback(jack_, &DawSim::process, this);
  jack_on_shutdown(jack_, &DawSim::shutdown, this);
  if (jack_activate(jack_) != 0) return Error{"cannot activate the JACK client"};
  return {};
}

int DawSim::process(jack_nframes_t frames, void* arg) {
  static_cast<DawSim*>(arg)->cycle(frames);
  return 0;
}

void DawSim::shutdown(void* arg) {
  static_cast<DawSim*>(arg)->serverGone_.store(true);
}

// Real-time thread: no locks, no allocation, no parsing.
void DawSim::cycle(jack_nframes_t frames) {
  void* in = jack_port_get_buffer(in_, frames);
  const jack_nframes_t count = jack_midi_get_event_count(in);
  for (jack_nframes_t i = 0; i < count; ++i) {
    jack_midi_event_t event;
    if (jack_midi_event_get(&event, in, i) != 0) continue;
    const auto length = static_cast<std::uint32_t>(event.size);
    received_.write(&length, sizeof length, event.buffer, event.size);
  }

  void* out = jack_port_get_buffer(out_, frames);
  jack_midi_clear_buffer(out);
  Command command;
  while (commands_.peek(&command, sizeof command)) {
    commands_.skip(sizeof command);
    apply(command, out);
  }
  if (rolling_) sendDueQuarterFrames(out, frames);
  sampleClock_ += frames;
}

std::int64_t DawSim::wrap(std::int64_t frame) const {
  return ((frame % framesPerDay_) + framesPerDay_) % framesPerDay_;
}

std::int64_t DawSim::currentFrame() const {
  if (!rolling_) return position_;
  // Four quarter frames to a frame.
  const auto moved = static_cast<std::int64_t>(quarterFramesSent_ / 4);
  return wrap(options_.reverse ? position_ - moved : position_ + moved);
}

void DawSim::apply(const Command& command, void* out) {
  switch (command.kind) {
    case Kind::stop:
      position_ = currentFrame();
      rolling_ = false;
      sendFullFrame(out, 0, position_);
      break;
    case Kind::pause:
      position_ = currentFrame();
      rolling_ = false;
      break;
    case Kind::play:
      if (!rolling_) {
        rolling_ = true;
        rollStartSample_ = sampleClock_;
        quarterFramesSent_ = 0;
      }
      break;
    case Kind::locate:
      position_ = wrap(command.frame);
      sendFullFrame(out, 0, position_);
      if (rolling_) {
        rollStartSample_ = sampleClock_;
        quarterFramesSent_ = 0;
      }
      break;
  }
}

void DawSim::sendFullFrame(void* out, jack_nframes_t offset, std::int64_t frame) {
  const CWTimecode tc = CWTimecodeMath::frameNumberToTc(frame, options_.rate);
  const auto message = MTCCodec::fullFrameMessage(tc, options_.rate, kAllCallDevice);
  jack_midi_event_write(out, offset, message.data(), message.size());
}

// A quarter frame every 1/(4 fps) seconds from the start of the roll, each at
// its own frame offset. Eight pieces describe one time, and the time moves
// two frames per eight pieces.
void DawSim::sendDueQuarterFrames(void* out, jack_nframes_t frames) {
  const CWTimebase& tb = options_.rate;
  const std::uint64_t perQuarterNum = sampleRate_ * static_cast<std::uint64_t>(tb.denominator);
  const auto perQuarterDen = static_cast<std::uint64_t>(4 * tb.numerator);
  const std::uint64_t cycleEnd = sampleClock_ + frames;
  for (;;) {
    const std::uint64_t due =
        rollStartSample_ + (quarterFramesSent_ * perQuarterNum + perQuarterDen - 1) / perQuarterDen;
    if (due >= cycleEnd) break;
    const jack_nframes_t offset =
        due <= sampleClock_ ? 0 : static_cast<jack_nframes_t>(due - sampleClock_);
    const auto set = static_cast<std::int64_t>(quarterFramesSent_ / 8);
    const int step = static_cast<int>(quarterFramesSent_ % 8);
    const std::int64_t frame = wrap(options_.reverse ? position_ - 2 * set : position_ + 2 * set);
    const int piece = options_.reverse ? 7 - step : step;
    const CWTimecode tc = CWTimecodeMath::frameNumberToTc(frame, tb);
    const auto message = MTCCodec::quarterFrameMessage(piece, tc, tb);
    if (jack_midi_event_write(out, offset, message.data(), message.size()) != 0) break;
    ++quarterFramesSent_;
  }
}

Status DawSim::run(const std::atomic<bool>& stopRequested,
                   const std::function<void(const std::string&)>& report) {
  auto nextConnect = std::chrono::steady_clock::now();
  while (!stopRequested.load()) {
    if (serverGone_.load()) return Error{"the JACK server went away"};
    std::uint32_t length = 0;
    while (received_.peek(&length, sizeof length)) {
      std::vector<std::uint8_t> bytes(length);
      received_.peek(bytes.data(), length, sizeof length);
      received_.skip(sizeof length + length);
      for (const auto& command : parser_.feed(bytes, options_.rate)) handle(command, report);
    }
    if (options_.connect && std::chrono::steady_clock::now() >= nextConnect) {
      ensureConnections();
      nextConnect = std::chrono::steady_clock::now() + kConnectInterval;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return {};
}

void DawSim::handle(const MMCDecodedCommand& command,
                    const std::function<void(const std::string&)>& report) {
  Command next{Kind::stop, 0};
  switch (command.action) {
    case MMCAction::stop:
      report("stop");
      break;
    case MMCAction::play:
      next.kind = Kind::play;
      report(options_.reverse ? "play (reverse)" : "play");
      break;
    case MMCAction::pause:
      next.kind = Kind::pause;
      report("pause");
      break;
    case MMCAction::locate: {
      if (!command.timecode) return;
      const auto frame = CWTimecodeMath::tcToFrameNumber(*command.timecode, options_.rate);
      const std::string text = command.timecode->string(options_.rate.dropFrame);
      if (!frame) {
        report("locate " + text + " ignored: not a position at this frame rate");
        return;
      }
      next = {Kind::locate, *frame};
      report("locate " + text);
      break;
    }
    case MMCAction::recordStrobe:
    case MMCAction::recordExit:
      report(std::string(toString(command.action)) + " ignored: record is not simulated");
      return;
  }
  commands_.write(&next, sizeof next);
}

void DawSim::ensureConnections() {
  const std::string client = kMidiClientName;
  const std::string bridgeIn = client + ":" + kMidiDestinationName;
  const std::string bridgeOut = client + ":" + kMidiSourceName;
  if (jack_port_by_name(jack_, bridgeIn.c_str()) != nullptr &&
      !jack_port_connected_to(out_, bridgeIn.c_str())) {
    jack_connect(jack_, jack_port_name(out_), bridgeIn.c_str());
  }
  if (jack_port_by_name(jack_, bridgeOut.c_str()) != nullptr &&
      !jack_port_connected_to(in_, bridgeOut.c_str())) {
    jack_connect(jack_, bridgeOut.c_str(), jack_port_name(in_));
  }
}

}  // namespace cuewright::dawsim
