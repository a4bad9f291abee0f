#include "midi/sim/LoopbackWorkstation.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "midi/ports/MidiPortNames.h"

namespace cuewright::dawsim {
namespace {

// About the period of a small JACK buffer: quarter frames (every 10 ms at
// 25 fps) leave within a couple of milliseconds of their time.
constexpr auto kCycle = std::chrono::milliseconds(2);
constexpr std::uint64_t kSampleRate = 48000;
// At most a quarter of a second of MTC is sent late.
constexpr std::uint64_t kMaxCatchUp = kSampleRate / 4;

// Collects the cycle's messages, to be sent once the lock is let go.
class CollectingSink final : public MidiSink {
 public:
  bool write(std::uint32_t, std::span<const std::uint8_t> message) override {
    messages.emplace_back(message.begin(), message.end());
    return true;
  }
  std::vector<std::vector<std::uint8_t>> messages;
};

}  // namespace

struct LoopbackWorkstation::State {
  State(std::shared_ptr<LoopbackMidiBackend> backend, const Clock& c, const Options& options,
        Report r)
      : midi(std::move(backend)),
        clock(c),
        report(std::move(r)),
        transport(options.rate, options.start, options.reverse) {
    transport.setSampleRate(kSampleRate);
    if (options.playAtStart) transport.startRolling();
  }

  void received(std::span<const std::uint8_t> packet) {
    std::vector<std::string> lines;
    {
      std::lock_guard lock(mutex);
      for (const auto& command : parser.feed(packet, transport.rate())) {
        auto decision = transport.decide(command);
        if (decision.command) inbox.push_back(*decision.command);
        if (!decision.report.empty()) lines.push_back(std::move(decision.report));
      }
    }
    wake.notify_one();
    if (report) {
      for (const auto& line : lines) report(line);
    }
  }

  void run() {
    const std::uint64_t startNs = clock.uptimeNs();
    std::uint64_t rendered = 0;
    std::unique_lock lock(mutex);
    while (!stopping) {
      wake.wait_for(lock, kCycle, [&] { return stopping || !inbox.empty(); });
      if (stopping) break;
      CollectingSink sink;
      if (pendingRate) {
        transport.setRate(*pendingRate);
        pendingRate.reset();
      }
      while (!inbox.empty()) {
        transport.apply(inbox.front(), sink);
        inbox.pop_front();
      }
      const std::uint64_t elapsed = clock.uptimeNs() - startNs;
      const std::uint64_t due = elapsed / 1'000'000'000 * kSampleRate +
                                elapsed % 1'000'000'000 * kSampleRate / 1'000'000'000;
      if (due - rendered > kMaxCatchUp) {
        // Held up for long (a suspended machine): the clock goes on from
        // where it is now, without a burst of what fell due meanwhile.
        transport.skip(static_cast<std::uint32_t>(due - rendered - kMaxCatchUp));
        rendered = due - kMaxCatchUp;
      }
      if (due > rendered) {
        transport.render(static_cast<std::uint32_t>(due - rendered), sink);
        rendered = due;
      }
      if (sink.messages.empty()) continue;
      lock.unlock();
      // No destination yet (the bridge has no ports): the clock goes unheard.
      midi->inject(kMidiDestinationName, MidiPacketList::of(sink.messages));
      lock.lock();
    }
  }

  const std::shared_ptr<LoopbackMidiBackend> midi;
  const Clock& clock;
  const Report report;

  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  DawTransport transport;
  MMCByteStreamParser parser;
  std::deque<DawTransport::Command> inbox;
  std::optional<CWTimebase> pendingRate;
  std::thread thread;
};

LoopbackWorkstation::LoopbackWorkstation(std::shared_ptr<LoopbackMidiBackend> midi,
                                         const Clock& clock, Options options, Report report)
    : state_(std::make_shared<State>(std::move(midi), clock, options, std::move(report))) {
  // The listener holds the state, not this object: the loopback system may
  // call it once more while it is being removed.
  state_->midi->listen(kMidiSourceName, [state = state_](std::span<const std::uint8_t> packet) {
    state->received(packet);
  });
  state_->thread = std::thread([state = state_.get()] { state->run(); });
}

LoopbackWorkstation::~LoopbackWorkstation() {
  state_->midi->listen(kMidiSourceName, nullptr);
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_one();
  state_->thread.join();
}

void LoopbackWorkstation::setRate(const CWTimebase& rate) {
  {
    std::lock_guard lock(state_->mutex);
    state_->pendingRate = rate;
  }
  state_->wake.notify_one();
}

CWTimecode LoopbackWorkstation::position() const {
  std::lock_guard lock(state_->mutex);
  return state_->transport.currentTimecode();
}

bool LoopbackWorkstation::rolling() const {
  std::lock_guard lock(state_->mutex);
  return state_->transport.rolling();
}

}  // namespace cuewright::dawsim
