/*
 * Turns transport commands into a frame position and timed MTC messages, measuring time only in
 * samples. A roll is described by the frame and sample it began at and the quarter frames counted
 * since; both the present position and the next due time are computed from these. decide judges a
 * decoded MMC command without changing state, apply carries it out, and render emits what is due
 * and advances the clock, so a cycle applies its commands before it renders. Callers on several
 * threads must serialize their calls.
 */
#include "midi/sim/DawTransport.h"

#include "midi/codec/MTCCodec.h"
#include "timecode/CWTimecodeMath.h"

namespace cuewright::dawsim {
namespace {

constexpr std::uint8_t kAllCallDevice = 0x7F;

std::int64_t frameNumber(const CWTimecode& tc, const CWTimebase& tb) {
  const auto frame = CWTimecodeMath::tcToFrameNumber(tc, tb);
  return frame ? *frame : 0;
}

}  // namespace

std::optional<CWTimebase> rateNamed(std::string_view name) {
  if (name == "23.976") return CWTimebase::fps23976;
  if (name == "24") return CWTimebase::fps24;
  if (name == "25") return CWTimebase::fps25;
  if (name == "29.97") return CWTimebase::fps2997NDF;
  if (name == "29.97df") return CWTimebase::fps2997DF;
  if (name == "30") return CWTimebase::fps30;
  return std::nullopt;
}

DawTransport::DawTransport(const CWTimebase& rate, const CWTimecode& start, bool reverse)
    : rate_(rate),
      framesPerDay_(frameNumber({24, 0, 0, 0}, rate)),
      reverse_(reverse),
      position_(frameNumber(start, rate)) {}

// The remainder keeps the sign of frame, so a day is added and the remainder taken again: with
// 2160000 frames a day, -1 becomes 2159999.
std::int64_t DawTransport::wrap(std::int64_t frame) const {
  return ((frame % framesPerDay_) + framesPerDay_) % framesPerDay_;
}

std::int64_t DawTransport::currentFrame() const {
  if (!rolling_) return position_;
  // Four quarter frames to a frame.
  const auto moved = static_cast<std::int64_t>(quarterFramesSent_ / 4);
  // position_ stays at the start of the roll: from frame 100, ten quarter frames sent give 102
  // forward or 98 in reverse.
  return wrap(reverse_ ? position_ - moved : position_ + moved);
}

CWTimecode DawTransport::currentTimecode() const {
  return CWTimecodeMath::frameNumberToTc(currentFrame(), rate_);
}

// Taking the current clock as the start makes the first quarter frame due at once, and the zero
// count begins a new set of eight.
void DawTransport::restartRoll(std::int64_t fromFrame) {
  position_ = fromFrame;
  rollStartSample_ = sampleClock_;
  quarterFramesSent_ = 0;
}

void DawTransport::startRolling() {
  // A Play during a roll must not restart the set of quarter frames under way.
  if (rolling_) return;
  rolling_ = true;
  restartRoll(position_);
}

DawTransport::Decision DawTransport::decide(const MMCDecodedCommand& command) const {
  switch (command.action) {
    case MMCAction::stop:
      return {Command{Kind::stop}, "stop"};
    case MMCAction::play:
      return {Command{Kind::play}, reverse_ ? "play (reverse)" : "play"};
    case MMCAction::pause:
      return {Command{Kind::pause}, "pause"};
    case MMCAction::locate: {
      if (!command.timecode) return {std::nullopt, ""};
      const std::string text = command.timecode->string(rate_.dropFrame);
      if (!CWTimecodeMath::tcToFrameNumber(*command.timecode, rate_))
        return {std::nullopt, "locate " + text + " ignored: not a position at this frame rate"};
      return {Command{Kind::locate, *command.timecode}, "locate " + text};
    }
    case MMCAction::recordStrobe:
    case MMCAction::recordExit:
      return {std::nullopt,
              std::string(toString(command.action)) + " ignored: record is not simulated"};
  }
  return {std::nullopt, "ignored"};
}

void DawTransport::apply(const Command& command, MidiSink& out) {
  switch (command.kind) {
    case Kind::stop:
      // Must precede clearing rolling_, since currentFrame then returns the start of the roll
      // instead of the frame reached.
      position_ = currentFrame();
      rolling_ = false;
      sendFullFrame(out, position_);
      break;
    case Kind::pause:
      position_ = currentFrame();
      rolling_ = false;
      break;
    case Kind::play:
      startRolling();
      break;
    case Kind::locate: {
      // At the rate in force now; a position the new rate lacks is ignored.
      const auto frame = CWTimecodeMath::tcToFrameNumber(command.target, rate_);
      if (!frame) break;
      position_ = wrap(*frame);
      sendFullFrame(out, position_);
      // The old count belongs to the old position; without a restart the next quarter frames would
      // be offset from the target by it.
      if (rolling_) restartRoll(position_);
      break;
    }
  }
}

void DawTransport::skip(std::uint32_t samples) {
  if (rolling_) {
    // The quarter frames due before the new clock count as sent.
    // elapsed × perFrame / perSecond in two parts, so that no product
    // overflows: the remainder is below perSecond.
    const std::uint64_t elapsed = sampleClock_ + samples - rollStartSample_;
    const auto quarterFramesPerUnit = static_cast<std::uint64_t>(4 * rate_.numerator);
    const std::uint64_t samplesPerUnit =
        sampleRate_ * static_cast<std::uint64_t>(rate_.denominator);
    // With a rate of 25/1 and 48000 samples per second, 60000 elapsed samples give 1 × 100 + 12000
    // × 100 / 48000 = 125. The roll's start is left alone, so later quarter frames keep their
    // timing.
    quarterFramesSent_ = elapsed / samplesPerUnit * quarterFramesPerUnit +
                         elapsed % samplesPerUnit * quarterFramesPerUnit / samplesPerUnit;
  }
  sampleClock_ += samples;
}

void DawTransport::setRate(const CWTimebase& rate) {
  if (rate == rate_) return;
  // Read before rate_ and framesPerDay_ change, because the conversion depends on both.
  const CWTimecode at = currentTimecode();
  rate_ = rate;
  framesPerDay_ = frameNumber({24, 0, 0, 0}, rate_);
  // The same time of day; a frame count the new rate lacks (frame 29 at 25
  // fps) becomes its last frame, and a label drop-frame skips the frame
  // before it.
  CWTimecode moved = at;
  moved.frames = std::min<std::int64_t>(at.frames, rate_.nominal - 1);
  auto frame = CWTimecodeMath::tcToFrameNumber(moved, rate_);
  // From 00:01:00 frame 1 in drop-frame, the first step reaches frame 0, also skipped, and the
  // second 00:00:59 frame 29.
  for (int step = 0; !frame && step < 3; ++step) {
    if (--moved.frames < 0) {
      moved.frames = rate_.nominal - 1;
      if (--moved.seconds < 0) {
        moved.seconds = 59;
        if (--moved.minutes < 0) {
          moved.minutes = 59;
          moved.hours = (moved.hours + 23) % 24;
        }
      }
    }
    frame = CWTimecodeMath::tcToFrameNumber(moved, rate_);
  }
  const std::int64_t position = frame ? wrap(*frame) : 0;
  if (rolling_) {
    restartRoll(position);
  } else {
    position_ = position;
  }
}

void DawTransport::sendFullFrame(MidiSink& out, std::int64_t frame) {
  const CWTimecode tc = CWTimecodeMath::frameNumberToTc(frame, rate_);
  const auto message = MTCCodec::fullFrameMessage(tc, rate_, kAllCallDevice);
  out.write(0, message);
}

// A quarter frame every 1/(4 fps) seconds from the start of the roll, each at
// its own offset. Eight pieces describe one time, and the time moves two
// frames per eight pieces.
void DawTransport::render(std::uint32_t samples, MidiSink& out) {
  const std::uint64_t cycleEnd = sampleClock_ + samples;
  if (rolling_) {
    const std::uint64_t perQuarterNum = sampleRate_ * static_cast<std::uint64_t>(rate_.denominator);
    const auto perQuarterDen = static_cast<std::uint64_t>(4 * rate_.numerator);
    for (;;) {
      // Computed afresh from the count and rounded up, so rounding never accumulates: at
      // 30000/1001 and 48000 samples per second, the offsets from the start are 0, 401, 801.
      const std::uint64_t due =
          rollStartSample_ +
          (quarterFramesSent_ * perQuarterNum + perQuarterDen - 1) / perQuarterDen;
      if (due >= cycleEnd) break;
      // A quarter frame left over from an earlier cycle goes out at offset 0; the unsigned
      // subtraction would wrap for it.
      const auto offset =
          due <= sampleClock_ ? std::uint32_t{0} : static_cast<std::uint32_t>(due - sampleClock_);
      const auto set = static_cast<std::int64_t>(quarterFramesSent_ / 8);
      const int step = static_cast<int>(quarterFramesSent_ % 8);
      // The frame holds still for all eight pieces, so that they describe one time. From frame
      // 100, count 10 is set 1, step 2: frame 102 and piece 2, or in reverse frame 98 and piece 5.
      const std::int64_t frame = wrap(reverse_ ? position_ - 2 * set : position_ + 2 * set);
      const int piece = reverse_ ? 7 - step : step;
      const CWTimecode tc = CWTimecodeMath::frameNumberToTc(frame, rate_);
      const auto message = MTCCodec::quarterFrameMessage(piece, tc, rate_);
      // A refused message is not counted, so the next cycle tries the same piece again.
      if (!out.write(offset, message)) break;
      ++quarterFramesSent_;
    }
  }
  sampleClock_ = cycleEnd;
}

}  // namespace cuewright::dawsim
