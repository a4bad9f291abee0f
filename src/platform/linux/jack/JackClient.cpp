// The client's and the server's life: opening and activating the client, the
// process callback's frame, the server's shutdown, and closing.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/linux/jack/JackClient.h"
#include "support/Clock.h"

namespace cuewright::jackmidi {
namespace {

// How long to wait for a cycle under way before giving up on the server.
constexpr auto kCycleLimit = std::chrono::seconds(1);

}  // namespace

Client::Client() : inputReady(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Client::~Client() {
  if (inputReady >= 0) ::close(inputReady);
}

MidiStatus Client::open(std::string_view name, MainThreadScheduler* deliverOn) {
  if (inputReady < 0) return JackFailure;
  jack_status_t status{};
  const std::string clientName(name);
  jack =
      jack_client_open(clientName.c_str(),
                       static_cast<jack_options_t>(JackNoStartServer | JackUseExactName), &status);
  if (jack == nullptr) return status != 0 ? static_cast<MidiStatus>(status) : JackFailure;

  jack_set_process_callback(jack, &Client::process, this);
  jack_on_shutdown(jack, &Client::shutdown, this);
  sampleRate.store(jack_get_sample_rate(jack));
  jack_set_sample_rate_callback(jack, &Client::sampleRateChanged, this);
  watchGraph();
  if (deliverOn != nullptr) {
    inputWatch = deliverOn->watchReadable(inputReady, [this] { deliverInput(); });
  } else {
    receiver = std::thread([this] { receiveLoop(); });
  }
  if (jack_activate(jack) != 0) return JackFailure;
  return kMidiOk;
}

// Never runs inside a delivery: a receive block that let go of the last
// owner would have to retire its own port first, under its own lock.
void Client::close() {
  stopping.store(true);
  signalInput();
  if (receiver.joinable()) receiver.join();
  inputWatch.reset();
  if (jack != nullptr) {
    if (!serverGone.load()) jack_deactivate(jack);
    jack_client_close(jack);
    jack = nullptr;
  }
}

int Client::process(jack_nframes_t frames, void* arg) {
  auto& client = *static_cast<Client*>(arg);
  client.cycle.fetch_add(1);
  const CycleTime time{jack_last_frame_time(client.jack), jack_get_time(),
                       SystemClock::instance().uptimeNs()};
  client.cycleStartNs.store(time.uptimeNs);
  bool received = false;
  for (auto& slot : client.slots) client.serve(slot, frames, time, received);
  if (received) client.signalInput();
  client.cycle.fetch_add(1);
  return 0;
}

void Client::shutdown(void* arg) {
  auto& client = *static_cast<Client*>(arg);
  client.serverGone.store(true);
  client.signalInput();
}

int Client::sampleRateChanged(jack_nframes_t rate, void* arg) {
  static_cast<Client*>(arg)->sampleRate.store(rate);
  return 0;
}

// True once no cycle that began before the call is still running.
bool Client::waitOutsideCycle() const {
  const std::uint64_t seen = cycle.load();
  if (seen % 2 == 0) return true;
  const auto limit = std::chrono::steady_clock::now() + kCycleLimit;
  while (cycle.load() == seen) {
    if (serverGone.load() || std::chrono::steady_clock::now() >= limit) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

}  // namespace cuewright::jackmidi
