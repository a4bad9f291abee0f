#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "midi/codec/MMCCodec.h"
#include "timecode/CWTimebase.h"
#include "timecode/CWTimecode.h"

namespace cuewright::dawsim {

// Where the transport's MTC goes: one whole MIDI message at a sample offset
// within the current cycle. False when it does not fit.
class MidiSink {
 public:
  virtual ~MidiSink() = default;
  virtual bool write(std::uint32_t offset, std::span<const std::uint8_t> message) = 0;
};

// The workstation's transport as the simulator plays it: obeys Stop, Play,
// Pause and Locate, sends a full-frame MTC message after every locate and
// stop, and quarter frames while rolling, paced by a sample clock that the
// host advances cycle by cycle (the JACK frame clock, or the monotonic clock
// in the bridge's demonstration). apply() and render() neither lock nor
// allocate, so they may run in a real-time callback.
class DawTransport {
 public:
  enum class Kind : std::uint8_t { stop, play, pause, locate };
  // Plain bytes, so that it can cross a ring buffer.
  struct Command {
    Kind kind = Kind::stop;
    // The locate target as a time of day: the rate may change before the
    // command is carried out.
    CWTimecode target{};
  };
  // What an MMC command asks of the transport, with a line saying so (empty
  // when there is nothing to say); an ignored command has no transport
  // command.
  struct Decision {
    std::optional<Command> command;
    std::string report;
  };

  DawTransport(const CWTimebase& rate, const CWTimecode& start, bool reverse);

  void setSampleRate(std::uint64_t samplesPerSecond) { sampleRate_ = samplesPerSecond; }
  // Rolls from the present position, as a Play would, without a message.
  void startRolling();

  Decision decide(const MMCDecodedCommand& command) const;

  // At the start of a cycle: carries the command out.
  void apply(const Command& command, MidiSink& out);
  // Writes the quarter frames due within the next `samples` samples, each
  // at its own offset, then moves the clock past them.
  void render(std::uint32_t samples, MidiSink& out);

  // Moves the clock on by `samples` without sending what fell due meanwhile;
  // a roll goes on from where it would be.
  void skip(std::uint32_t samples);

  // Another frame rate, keeping the position as a time of day (rounded down
  // to the nearest frame of the new rate); a roll goes on from there.
  void setRate(const CWTimebase& rate);

  const CWTimebase& rate() const { return rate_; }
  bool rolling() const { return rolling_; }
  bool reverse() const { return reverse_; }
  std::int64_t currentFrame() const;
  CWTimecode currentTimecode() const;

 private:
  std::int64_t wrap(std::int64_t frame) const;
  void sendFullFrame(MidiSink& out, std::int64_t frame);
  void restartRoll(std::int64_t fromFrame);

  CWTimebase rate_;
  std::int64_t framesPerDay_;
  bool reverse_;
  std::uint64_t sampleRate_ = 48000;
  std::uint64_t sampleClock_ = 0;
  bool rolling_ = false;
  std::int64_t position_ = 0;  // when rolling: where the roll started
  std::uint64_t rollStartSample_ = 0;
  std::uint64_t quarterFramesSent_ = 0;
};

// The frame rates by the names the simulator's options use: 23.976, 24, 25,
// 29.97, 29.97df, 30.
std::optional<CWTimebase> rateNamed(std::string_view name);

}  // namespace cuewright::dawsim
