/*
 * Gives the JACK tests a client to exchange MIDI with, and servers to run it against. Outgoing
 * events pass from the test thread through the ring toSend_ to the process callback, which writes
 * at most one batch per cycle; arriving ones come back through seen_ and are gathered into
 * received_. The callback takes no lock: each ring has one writer and one reader, and the mutexes
 * hold the test-side callers to that.
 */
#include "JackTestSupport.h"

#include <gtest/gtest.h>
#include <jack/midiport.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "midi/ports/MidiPorts.h"

namespace cuewright::testing {
namespace {

void quiet(const char*) {}

std::uint64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// Precedes each event's bytes in seen_, copied as raw memory since both ends share one process. It
// takes 24 bytes, so a three-byte message occupies 27.
struct SeenHeader {
  std::uint64_t uptimeNs;
  std::uint64_t cycle;
  std::uint32_t offset;
  std::uint32_t length;
};

}  // namespace

bool jackServerReachable() {
  const char* server = std::getenv("JACK_DEFAULT_SERVER");
  // jack_client_open without a server name goes to the one this variable names; unset or empty
  // counts as no server, even if a default one is running.
  if (server == nullptr || *server == '\0') return false;
  jack_set_error_function(quiet);
  jack_set_info_function(quiet);
  // A late answer from a starved server is not an absent server: a test that
  // skipped then would pass without having run.
  const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
  for (;;) {
    jack_status_t status{};
    jack_client_t* probe = jack_client_open("cuewright-test-probe", JackNoStartServer, &status);
    if (probe != nullptr) {
      jack_client_close(probe);
      return true;
    }
    if (!answeredLate(status) || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::unique_ptr<JackPeer> JackPeer::open(const std::string& name) {
  // Owned from the start, so the early returns below run the destructor, which closes the client
  // if one was opened.
  std::unique_ptr<JackPeer> peer(new JackPeer());
  // A starved server answers late and the open fails with JackServerError.
  const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
  for (;;) {
    jack_status_t status{};
    peer->jack_ = jack_client_open(name.c_str(), JackNoStartServer, &status);
    if (peer->jack_ != nullptr) break;
    if (!answeredLate(status) || std::chrono::steady_clock::now() >= deadline) {
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  peer->in_ = jack_port_register(peer->jack_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  peer->out_ = jack_port_register(peer->jack_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  if (peer->in_ == nullptr || peer->out_ == nullptr) return nullptr;
  // Ports and callbacks must be in place before jack_activate, since process() may run at once and
  // uses both ports.
  jack_set_process_callback(peer->jack_, &JackPeer::process, peer.get());
  jack_set_xrun_callback(peer->jack_, &JackPeer::xrun, peer.get());
  if (jack_activate(peer->jack_) != 0) return nullptr;
  return peer;
}

JackPeer::~JackPeer() {
  if (jack_ != nullptr) {
    // Ends the callbacks before the rings and counters they use are destroyed.
    jack_deactivate(jack_);
    jack_client_close(jack_);
  }
}

std::string JackPeer::inputName() const {
  return jack_port_name(in_);
}

std::string JackPeer::outputName() const {
  return jack_port_name(out_);
}

bool JackPeer::connectToBridge() {
  const std::string client = kMidiClientName;
  const std::string bridgeIn = client + ":" + kMidiDestinationName;
  const std::string bridgeOut = client + ":" + kMidiSourceName;
  // JACK also returns an error (EEXIST) for a connection that already exists, so a second call
  // gives false.
  if (jack_connect(jack_, outputName().c_str(), bridgeIn.c_str()) != 0) return false;
  if (jack_connect(jack_, bridgeOut.c_str(), inputName().c_str()) != 0) return false;
  // The server switches to the new graph at the start of a later cycle.
  return waitForCycles(3);
}

std::uint64_t JackPeer::cyclesPerSecond() const {
  // Rounded down: 48000 Hz with 1024 frames gives 46, not 46.875.
  return jack_get_sample_rate(jack_) / std::max<jack_nframes_t>(jack_get_buffer_size(jack_), 1);
}

bool JackPeer::waitForCycles(std::uint64_t count, std::chrono::milliseconds bound) const {
  // process() counts a cycle as it begins, so the last one may still be running: from 10 with a
  // count of 3, the wait can end once cycle 13 has started, with 11 and 12 complete.
  const std::uint64_t until = cycles() + count;
  return waitUntil([&] { return cycles() >= until; }, bound);
}

int JackPeer::xrun(void* arg) {
  static_cast<JackPeer*>(arg)->xruns_.fetch_add(1);
  return 0;
}

int JackPeer::process(jack_nframes_t frames, void* arg) {
  auto& peer = *static_cast<JackPeer*>(arg);
  const std::uint64_t now = monotonicNs();
  const std::uint64_t cycle = peer.cycles_.fetch_add(1) + 1;

  void* in = jack_port_get_buffer(peer.in_, frames);
  const jack_nframes_t count = jack_midi_get_event_count(in);
  for (jack_nframes_t i = 0; i < count; ++i) {
    jack_midi_event_t event;
    if (jack_midi_event_get(&event, in, i) != 0) continue;
    const SeenHeader header{now, cycle, event.time, static_cast<std::uint32_t>(event.size)};
    // event.buffer is good only during this cycle, hence the copy. Header and bytes go in as one
    // write, so collect() never finds a header without its bytes; with the ring full the event is
    // left out whole.
    peer.seen_.write(&header, sizeof header, event.buffer, event.size);
  }

  void* out = jack_port_get_buffer(peer.out_, frames);
  // JACK wants this in every cycle before any reserve, even with nothing to send, as the buffer
  // may still hold old events.
  jack_midi_clear_buffer(out);
  // One batch per cycle: [count] then per event [length][bytes].
  std::uint32_t batchBytes = 0;
  if (peer.toSend_.peek(&batchBytes, sizeof batchBytes)) {
    std::uint32_t events = 0;
    peer.toSend_.peek(&events, sizeof events, sizeof batchBytes);
    std::size_t at = sizeof batchBytes + sizeof events;
    for (std::uint32_t i = 0; i < events; ++i) {
      std::uint32_t length = 0;
      peer.toSend_.peek(&length, sizeof length, at);
      at += sizeof length;
      // Event 2 lands at frame 8. The clamp keeps long batches inside the cycle: with 1024 frames,
      // event 256 would fall at 1024 and goes to 1023.
      const jack_nframes_t offset =
          std::min<jack_nframes_t>(i * JackPeer::kEventSpacing, frames - 1);
      if (auto* data = jack_midi_event_reserve(out, offset, length)) {
        peer.toSend_.peek(data, length, at);
      }
      // Moves on even when the reserve gave null, so the next length is read from the right place.
      at += length;
    }
    peer.toSend_.skip(sizeof batchBytes + batchBytes);
    peer.lastBatchUptimeNs_.store(now);
  }
  return 0;
}

// Queues the batch and its size in a single write, so process() sees all of it or nothing. Events
// of 3 and 1 bytes make a batch of 4 + 7 + 5 = 16 bytes, 20 in the ring. True means queued, not
// yet sent; false means the ring had no room.
bool JackPeer::sendInOneCycle(const std::vector<Bytes>& events) {
  Bytes batch;
  auto put32 = [&](std::uint32_t v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    batch.insert(batch.end(), p, p + sizeof v);
  };
  put32(static_cast<std::uint32_t>(events.size()));
  for (const auto& e : events) {
    put32(static_cast<std::uint32_t>(e.size()));
    batch.insert(batch.end(), e.begin(), e.end());
  }
  const auto batchBytes = static_cast<std::uint32_t>(batch.size());
  std::lock_guard lock(sendMutex_);
  return toSend_.write(&batchBytes, sizeof batchBytes, batch.data(), batch.size());
}

void JackPeer::collect() {
  std::lock_guard lock(collectMutex_);
  SeenHeader header;
  while (seen_.peek(&header, sizeof header)) {
    Event event;
    event.seenUptimeNs = header.uptimeNs;
    event.cycle = header.cycle;
    event.offset = header.offset;
    event.bytes.resize(header.length);
    seen_.peek(event.bytes.data(), header.length, sizeof header);
    seen_.skip(sizeof header + header.length);
    received_.push_back(std::move(event));
  }
}

std::vector<JackPeer::Event> JackPeer::received() {
  // collect() takes the same non-recursive mutex, so it must return before the lock here.
  collect();
  std::lock_guard lock(collectMutex_);
  return received_;
}

// Counts from the opening of the peer, since received_ is never emptied: to wait for a second
// event, pass 2.
bool JackPeer::waitForEvents(std::size_t count, std::chrono::milliseconds bound) {
  return waitUntil([&] { return received().size() >= count; }, bound);
}

std::vector<std::string> JackPeer::portNames(const char* pattern) const {
  std::vector<std::string> names;
  // Gives null, not an empty list, when nothing matches.
  const char** ports = jack_get_ports(jack_, pattern, JACK_DEFAULT_MIDI_TYPE, 0);
  if (ports == nullptr) return names;
  for (const char** p = ports; *p != nullptr; ++p) names.emplace_back(*p);
  jack_free(ports);
  return names;
}

void BackendAndPeer::open(const std::string& name) {
  clientName = name;
  ASSERT_EQ(openDespiteASlowServer([&] { return backend->createClient(clientName, client); }),
            kMidiOk);
  peer = JackPeer::open(clientName + " peer");
  ASSERT_TRUE(peer);
}

bool BackendAndPeer::connect(const std::string& name, bool isInput) const {
  const std::string bridgePort = port(name);
  // jack_connect takes the source first, so the direction decides on which side the peer's port
  // stands.
  const int status =
      isInput ? jack_connect(peer->jack(), peer->outputName().c_str(), bridgePort.c_str())
              : jack_connect(peer->jack(), bridgePort.c_str(), peer->inputName().c_str());
  return status == 0 && peer->waitForCycles(3);
}

void explainFailureByXruns(const JackPeer& peer) {
  if (::testing::Test::HasFailure() && peer.xruns() > 0) {
    std::fprintf(stderr,
                 "note: the JACK server reported %llu late cycles (xruns) during this test; it "
                 "drops or repeats MIDI in those\n",
                 static_cast<unsigned long long>(peer.xruns()));
  }
}

std::string serverPeriod() {
  const char* period = std::getenv("CUEWRIGHT_JACK_PERIOD");
  return period != nullptr && *period != '\0' ? period : "1024";
}

std::string serverScheduling() {
  const char* scheduling = std::getenv("CUEWRIGHT_JACK_SCHEDULING");
  return scheduling != nullptr && std::string_view(scheduling) == "--no-realtime" ? "--no-realtime"
                                                                                  : "--realtime";
}

bool PrivateJackServer::start() {
  // The dummy driver needs no sound card; 1024 frames at 48000 Hz make a cycle of about 21 ms.
  server_.emplace(ProcessOptions{.arguments = {"jackd", "-n", name_, serverScheduling(), "-d",
                                               "dummy", "-r", "48000", "-p", serverPeriod()},
                                 .output = Stream::null,
                                 .error = Stream::null});
  if (!server_->started()) {
    server_.reset();
    return false;
  }
  jack_set_error_function(quiet);
  // A started process may not accept clients yet, so it is probed by name until it does. On a
  // timeout server_ stays set, and stop() can still end it.
  return waitUntil([&] {
    jack_status_t status{};
    jack_client_t* probe = jack_client_open(
        "cuewright-test-probe", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
        &status, name_.c_str());
    if (probe == nullptr) return false;
    jack_client_close(probe);
    return true;
  });
}

void PrivateJackServer::kill(int signal) {
  if (!server_) return;
  server_->signal(signal);
  if (!server_->wait()) {
    // The first signal did not end it within the bound. killed_ then tells stop() to clean up,
    // whichever signal was asked for.
    server_->signal(SIGKILL);
    server_->wait();
    killed_ = true;
  }
  server_.reset();
  if (signal == SIGKILL) killed_ = true;
}

void PrivateJackServer::stop() {
  kill(SIGTERM);
  // JACK keeps a machine-wide registry of eight servers, and a killed one
  // keeps its place until a server of the same name starts again: start one
  // and stop it cleanly to give the place back.
  if (killed_) {
    // Cleared first, so that kill() can set it again if this server must be killed too.
    killed_ = false;
    if (start()) kill(SIGTERM);
  }
  // A server that was killed, and clients that outlived it, leave their
  // shared memory and semaphores behind.
  const std::string marker = "_" + name_ + "_";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
    // The underscores in the marker keep a server called test1 from matching the files of test12.
    if (entry.path().filename().string().find(marker) != std::string::npos) {
      std::filesystem::remove(entry.path(), error);
    }
  }
}

}  // namespace cuewright::testing
