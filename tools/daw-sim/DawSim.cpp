/*
 * Simulates the workstation across two threads joined by two byte rings. The JACK callback copies
 * incoming MIDI into received_; run(), on the caller's thread, parses it, asks the transport for a
 * decision and sends any command back through commands_; the callback applies it and renders the
 * output. Each ring thus has one writing and one reading thread. open() has to succeed before
 * run(), because the callback serves the rings only once the client is active.
 */
#include "DawSim.h"

#include <jack/midiport.h>

#include <chrono>
#include <thread>
#include <vector>

#include "midi/ports/MidiPortNames.h"

namespace cuewright::dawsim {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(1);
// Port lookups happen about four times a second, not on every 1 ms pass of run().
constexpr auto kConnectInterval = std::chrono::milliseconds(250);

void quiet(const char*) {}

// The transport's messages into this cycle's output buffer.
class JackPortSink final : public MidiSink {
 public:
  explicit JackPortSink(void* buffer) : buffer_(buffer) {}
  bool write(std::uint32_t offset, std::span<const std::uint8_t> message) override {
    return jack_midi_event_write(buffer_, offset, message.data(), message.size()) == 0;
  }

 private:
  // Belongs to the current cycle only, which is why cycle() builds a new sink each time.
  void* buffer_;
};

}  // namespace

// The transport is built from options_, not from the moved-from parameter; this relies on options_
// being declared before transport_.
DawSim::DawSim(Options options)
    : options_(std::move(options)), transport_(options_.rate, options_.start, options_.reverse) {}

DawSim::~DawSim() {
  if (jack_ != nullptr) {
    // Deactivating stops the callback before the rings and transport it uses are destroyed. After
    // a server shutdown only the client handle is left to release.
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
  // An early return from here on leaves jack_ set, and the destructor closes it.
  if (in_ == nullptr || out_ == nullptr) return Error{"cannot register the JACK MIDI ports"};
  // The transport is set up before activation, since from then on the callback changes it on
  // another thread.
  transport_.setSampleRate(jack_get_sample_rate(jack_));
  if (options_.playAtStart) transport_.startRolling();
  jack_set_process_callback(jack_, &DawSim::process, this);
  jack_on_shutdown(jack_, &DawSim::shutdown, this);
  if (jack_activate(jack_) != 0) return Error{"cannot activate the JACK client"};
  return {};
}

int DawSim::process(jack_nframes_t frames, void* arg) {
  static_cast<DawSim*>(arg)->cycle(frames);
  // A nonzero result would make JACK drop the client from the graph.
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
    // Stores a length, then the body: a 6-byte message takes 4 + 6 = 10 bytes. run() counts on the
    // body being readable as soon as the length is.
    received_.write(&length, sizeof length, event.buffer, event.size);
  }

  void* out = jack_port_get_buffer(out_, frames);
  // The buffer must be emptied every cycle before anything is written to it. Commands go ahead of
  // render(), so this cycle's output already follows the new transport state.
  jack_midi_clear_buffer(out);
  JackPortSink sink(out);
  DawTransport::Command command;
  while (commands_.peek(&command, sizeof command)) {
    commands_.skip(sizeof command);
    transport_.apply(command, sink);
  }
  transport_.render(frames, sink);
}

Status DawSim::run(const std::atomic<bool>& stopRequested,
                   const std::function<void(const std::string&)>& report) {
  auto nextConnect = std::chrono::steady_clock::now();
  while (!stopRequested.load()) {
    if (serverGone_.load()) return Error{"the JACK server went away"};
    std::uint32_t length = 0;
    while (received_.peek(&length, sizeof length)) {
      std::vector<std::uint8_t> bytes(length);
      // Reads past the length, which is still in the ring; skip() then drops both at once.
      received_.peek(bytes.data(), length, sizeof length);
      received_.skip(sizeof length + length);
      for (const auto& command : parser_.feed(bytes, options_.rate)) handle(command, report);
    }
    if (options_.connect && std::chrono::steady_clock::now() >= nextConnect) {
      ensureConnections();
      // Counted from the end of the attempt, so a slow one is not followed at once by another.
      nextConnect = std::chrono::steady_clock::now() + kConnectInterval;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return {};
}

void DawSim::handle(const MMCDecodedCommand& command,
                    const std::function<void(const std::string&)>& report) {
  // Decided here, on the caller's thread: the rate never changes while the
  // client runs, and the callback only reads the transport's own state.
  const auto decision = transport_.decide(command);
  if (!decision.report.empty()) report(decision.report);
  // Crosses the ring as raw bytes that cycle() copies back out, so the command type must stay
  // trivially copyable.
  if (decision.command) commands_.write(&*decision.command, sizeof *decision.command);
}

// Looks at the graph afresh on each call, so a port that is missing now, or a connection lost when
// the bridge restarts, is picked up by a later round. That is also why the results of
// jack_connect() are not examined. Each direction is handled on its own, with the sending port as
// the first argument.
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
