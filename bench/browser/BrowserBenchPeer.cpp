// bench-browser-peer: the JACK MIDI peer of the browser benchmark
// (bench/browser/browser-latency.mjs), connected to both of the bridge's
// ports. It prints a line for every MIDI event reaching its input and sends
// one full-frame MTC message (at 25 fps) for every line "mtc HH MM SS FF"
// on stdin, printing when it went out:
//   ready
//   in <wall µs> <hex bytes>
//   out <wall µs> HH:MM:SS:FF
// Wall times are CLOCK_REALTIME read in the process callback, so that a
// page's performance.timeOrigin + performance.now() compares with them.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "midi/ports/MidiPortNames.h"

namespace {

// One event seen or sent, as the process callback hands it to the printer.
struct Record {
  char kind;  // 'i' in, 'o' out
  std::uint8_t size;
  std::int64_t wallUs;
  std::uint8_t bytes[30];
};

jack_port_t* input = nullptr;
jack_port_t* output = nullptr;
jack_ringbuffer_t* records = nullptr;   // callback → printer
jack_ringbuffer_t* requests = nullptr;  // stdin → callback: 4 bytes per full frame
std::atomic<bool> stopping{false};

std::int64_t wallUs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return std::int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

void keep(const Record& record) {
  if (jack_ringbuffer_write_space(records) >= sizeof record) {
    jack_ringbuffer_write(records, reinterpret_cast<const char*>(&record), sizeof record);
  }
}

int process(jack_nframes_t frames, void*) {
  const std::int64_t now = wallUs();
  void* in = jack_port_get_buffer(input, frames);
  const jack_nframes_t count = jack_midi_get_event_count(in);
  for (jack_nframes_t i = 0; i < count; ++i) {
    jack_midi_event_t event;
    if (jack_midi_event_get(&event, in, i) != 0) continue;
    Record record{'i', 0, now, {}};
    record.size = static_cast<std::uint8_t>(std::min<std::size_t>(event.size, sizeof record.bytes));
    std::memcpy(record.bytes, event.buffer, record.size);
    keep(record);
  }
  void* out = jack_port_get_buffer(output, frames);
  jack_midi_clear_buffer(out);
  std::uint8_t tc[4];
  while (jack_ringbuffer_read_space(requests) >= sizeof tc) {
    jack_ringbuffer_read(requests, reinterpret_cast<char*>(tc), sizeof tc);
    // Full frame: F0 7F 7F 01 01 hr mn sc fr F7, rate code 1 (25 fps) in hr.
    const std::uint8_t message[10] = {0xF0, 0x7F, 0x7F, 0x01, 0x01,
                                      static_cast<std::uint8_t>(0x20 | tc[0]), tc[1], tc[2], tc[3],
                                      0xF7};
    if (jack_midi_event_write(out, 0, message, sizeof message) != 0) continue;
    Record record{'o', 4, now, {}};
    std::memcpy(record.bytes, tc, 4);
    keep(record);
  }
  return 0;
}

void printRecords() {
  Record record;
  while (!stopping.load()) {
    if (jack_ringbuffer_read_space(records) < sizeof record) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    jack_ringbuffer_read(records, reinterpret_cast<char*>(&record), sizeof record);
    if (record.kind == 'o') {
      std::printf("out %lld %02u:%02u:%02u:%02u\n", static_cast<long long>(record.wallUs),
                  record.bytes[0], record.bytes[1], record.bytes[2], record.bytes[3]);
    } else {
      std::printf("in %lld ", static_cast<long long>(record.wallUs));
      for (int i = 0; i < record.size; ++i) std::printf("%02X", record.bytes[i]);
      std::printf("\n");
    }
    std::fflush(stdout);
  }
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  jack_status_t status{};
  jack_client_t* client = jack_client_open("bench-browser-peer", JackNoStartServer, &status);
  if (!client) {
    std::fprintf(stderr, "bench-browser-peer: no JACK server (status 0x%x)\n", status);
    return 1;
  }
  input = jack_port_register(client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  output = jack_port_register(client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  records = jack_ringbuffer_create(sizeof(Record) * 4096);
  requests = jack_ringbuffer_create(4096);
  if (!input || !output || !records || !requests) {
    std::fprintf(stderr, "bench-browser-peer: cannot make its ports\n");
    return 1;
  }
  jack_set_process_callback(client, process, nullptr);
  if (jack_activate(client) != 0) return 1;

  const std::string bridge = cuewright::kMidiClientName;
  const std::string source = bridge + ":" + cuewright::kMidiSourceName;
  const std::string destination = bridge + ":" + cuewright::kMidiDestinationName;
  if (jack_connect(client, source.c_str(), jack_port_name(input)) != 0 ||
      jack_connect(client, jack_port_name(output), destination.c_str()) != 0) {
    std::fprintf(stderr, "bench-browser-peer: cannot connect to the bridge's ports\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  std::thread printer(printRecords);
  std::string line;
  while (std::getline(std::cin, line)) {
    unsigned h, m, s, f;
    if (std::sscanf(line.c_str(), "mtc %u %u %u %u", &h, &m, &s, &f) != 4) continue;
    const std::uint8_t tc[4] = {static_cast<std::uint8_t>(h & 0x1F), static_cast<std::uint8_t>(m),
                                static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(f)};
    while (jack_ringbuffer_write_space(requests) < sizeof tc) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    jack_ringbuffer_write(requests, reinterpret_cast<const char*>(tc), sizeof tc);
  }
  // Let the last records out before closing.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stopping.store(true);
  printer.join();
  jack_client_close(client);
  return 0;
}
