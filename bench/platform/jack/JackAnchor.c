/* The bare JACK anchor (JackAnchor.h). Two clients, one direction connected
 * at a time, as in the harnesses. */
#define _GNU_SOURCE
#include "JackAnchor.h"

#include <errno.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

/* Times one short MIDI message through JACK, first out of the anchor client and then into it.
   cw_jack_anchor_run sets up two clients and a receiver thread, takes the samples for each
   direction and passes them to summarise. The calling thread, the two process callbacks and
   receive_loop share one struct anchor: message bytes cross in the ring, wake-ups go through the
   eventfd, and times and requests are atomics. The callbacks must have stopped and the receiver
   must be joined before that struct and what it holds go away. */
static const unsigned char kStop[6] = {0xF0, 0x7F, 0x7F, 0x06, 0x01, 0xF7};

/* The monotonic clock is the same for all threads, so a time taken on one can be subtracted from a
   time taken on another. */
static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

struct anchor {
  jack_client_t* client;
  jack_port_t* in;
  jack_port_t* out;
  /* Written by the measuring thread alone and read by anchor_process alone, which is the
     one-writer, one-reader use that JACK's ring buffer supports. */
  jack_ringbuffer_t* ring;
  int eventFd;
  pthread_t receiver;
  atomic_int stopping;
  _Atomic uint64_t receivedNs;

  jack_client_t* peer;
  jack_port_t* peerIn;
  jack_port_t* peerOut;
  _Atomic uint64_t peerSeenNs;
  _Atomic uint64_t peerSeenCount;
  atomic_int peerWriteRequested;
  _Atomic uint64_t peerWrittenNs;
};

static int anchor_process(jack_nframes_t frames, void* arg) {
  struct anchor* a = arg;
  void* out = jack_port_get_buffer(a->out, frames);
  /* JACK does not empty an output MIDI buffer between cycles, so it is cleared each time, even
     when nothing will be written. */
  jack_midi_clear_buffer(out);
  unsigned char message[sizeof kStop];
  /* Takes whole messages only; a partly written one stays in the ring for a later cycle. */
  while (jack_ringbuffer_read_space(a->ring) >= sizeof message) {
    jack_ringbuffer_read(a->ring, (char*)message, sizeof message);
    jack_midi_event_write(out, 0, message, sizeof message);
  }
  void* in = jack_port_get_buffer(a->in, frames);
  /* One wake-up per cycle, however many events arrived; their bytes are not looked at. */
  if (jack_midi_get_event_count(in) > 0) {
    const uint64_t one = 1;
    if (write(a->eventFd, &one, sizeof one) < 0) {
    }
  }
  return 0;
}

static int peer_process(jack_nframes_t frames, void* arg) {
  struct anchor* a = arg;
  /* Taken once at the top, so both the seen and the written times mean the start of the peer's
     callback, not the moment of the port access. */
  const uint64_t now = now_ns();
  void* in = jack_port_get_buffer(a->peerIn, frames);
  const jack_nframes_t count = jack_midi_get_event_count(in);
  if (count > 0) {
    /* The time is stored before the count goes up. A waiter that sees the new count therefore also
       finds the time that belongs to it. */
    atomic_store(&a->peerSeenNs, now);
    atomic_fetch_add(&a->peerSeenCount, count);
  }
  void* out = jack_port_get_buffer(a->peerOut, frames);
  jack_midi_clear_buffer(out);
  /* The exchange takes the request and clears it in one step, so one request yields one message. */
  if (atomic_exchange(&a->peerWriteRequested, 0)) {
    jack_midi_event_write(out, 0, kStop, sizeof kStop);
    atomic_store(&a->peerWrittenNs, now);
  }
  return 0;
}

static void* receive_loop(void* arg) {
  struct anchor* a = arg;
  for (;;) {
    uint64_t value;
    /* The read blocks while the counter is 0, then returns its value and resets it, so wake-ups
       that pile up are taken as one. */
    if (read(a->eventFd, &value, sizeof value) < 0 && errno == EINTR) continue;
    if (atomic_load(&a->stopping)) return NULL;
    atomic_store(&a->receivedNs, now_ns());
  }
}

/* Waits until *a exceeds above and, if b is given, *b is no longer 0. With above at 41, a count of
   42 ends the wait. Returns 0 after 2 seconds. */
static int wait_until_nonzero(_Atomic uint64_t* a, _Atomic uint64_t* b, uint64_t above) {
  const uint64_t end = now_ns() + 2000000000ull;
  while (atomic_load(a) <= above || (b != NULL && atomic_load(b) == 0)) {
    if (now_ns() > end) return 0;
    /* Polling adds nothing to the figures, because the end times are stamped by the peer's
       callback or the receiver thread. */
    sched_yield();
  }
  return 1;
}

/* Returning the difference as an int would turn 0.3 ms into 0 and call the two values equal. */
static int compare(const void* x, const void* y) {
  const double a = *(const double*)x, b = *(const double*)y;
  return (a > b) - (a < b);
}

static void summarise(double* ms, int n, int lost, struct cw_anchor_path* path) {
  memset(path, 0, sizeof *path);
  path->samples = n;
  path->lost = lost;
  /* With no samples the figures stay 0, which avoids reading ms[-1] and dividing by 0. */
  if (n == 0) return;
  qsort(ms, (size_t)n, sizeof *ms, compare);
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += ms[i];
  /* The index is cut down, not rounded: for 2000 samples, 0.50 * 1999 = 999.5 gives 999 and 0.99 *
     1999 gives 1979. */
  path->p50Ms = ms[(size_t)(0.50 * (n - 1))];
  path->p99Ms = ms[(size_t)(0.99 * (n - 1))];
  path->maxMs = ms[n - 1];
  path->meanMs = sum / n;
}

/* Spread the requests over the phase of the cycle, as the harnesses do. */
static void pause_in_phase(unsigned* seed, double periodMs) {
  /* One and a half periods: at 4 ms this is 6000, so the pause is 0 to 5999 us. The check below
     avoids a remainder by 0. */
  const int spanUs = (int)(periodMs * 1000 * 1.5);
  const int us = spanUs > 0 ? (int)(rand_r(seed) % (unsigned)spanUs) : 0;
  usleep((useconds_t)us);
}

static jack_client_t* open_client(const char* name) {
  jack_status_t status = 0;
  jack_client_t* client = jack_client_open(name, JackNoStartServer, &status);
  if (client == NULL) fprintf(stderr, "jack anchor: cannot open %s (status %d)\n", name, status);
  return client;
}

int cw_jack_anchor_run(int samples, struct cw_anchor_figures* figures) {
  struct anchor a;
  memset(&a, 0, sizeof a);
  memset(figures, 0, sizeof *figures);
  a.client = open_client("cw-anchor");
  if (a.client == NULL) return 1;
  a.peer = open_client("cw-anchor-peer");
  if (a.peer == NULL) {
    jack_client_close(a.client);
    return 1;
  }
  a.in = jack_port_register(a.client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  a.out = jack_port_register(a.client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  a.peerIn = jack_port_register(a.peer, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  a.peerOut = jack_port_register(a.peer, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  a.ring = jack_ringbuffer_create(4096);
  a.eventFd = eventfd(0, EFD_CLOEXEC);
  /* The eventfd and the ring exist before the thread and the callbacks that use them start, and
     the callbacks are set before activation, as JACK requires. */
  pthread_create(&a.receiver, NULL, receive_loop, &a);
  jack_set_process_callback(a.client, anchor_process, &a);
  jack_set_process_callback(a.peer, peer_process, &a);
  jack_activate(a.client);
  jack_activate(a.peer);

  figures->periodFrames = jack_get_buffer_size(a.peer);
  figures->sampleRate = jack_get_sample_rate(a.peer);
  figures->periodMs = 1000.0 * figures->periodFrames / figures->sampleRate;

  char anchorIn[256], anchorOut[256], peerIn[256], peerOut[256];
  /* Port names are asked for, not built from the client name, because JACK may give a client
     another name when the wanted one is taken. */
  snprintf(anchorIn, sizeof anchorIn, "%s", jack_port_name(a.in));
  snprintf(anchorOut, sizeof anchorOut, "%s", jack_port_name(a.out));
  snprintf(peerIn, sizeof peerIn, "%s", jack_port_name(a.peerIn));
  snprintf(peerOut, sizeof peerOut, "%s", jack_port_name(a.peerOut));
  double* ms = calloc((size_t)samples, sizeof *ms);
  unsigned seed = 7;

  jack_connect(a.peer, anchorOut, peerIn);
  usleep(50000);
  int n = 0, lost = 0;
  for (int i = 0; i < samples; ++i) {
    pause_in_phase(&seed, figures->periodMs);
    /* Read before the message is handed over, so that its own arrival is what raises the count
       above this value. */
    const uint64_t before = atomic_load(&a.peerSeenCount);
    const uint64_t start = now_ns();
    jack_ringbuffer_write(a.ring, (const char*)kStop, sizeof kStop);
    if (!wait_until_nonzero(&a.peerSeenCount, NULL, before)) {
      ++lost;
      continue;
    }
    ms[n++] = (double)(atomic_load(&a.peerSeenNs) - start) / 1e6;
  }
  summarise(ms, n, lost, &figures->send);
  /* Leaving both directions connected would form a loop in the graph, and JACK would then delay
     one of them by a cycle. */
  jack_disconnect(a.peer, anchorOut, peerIn);

  jack_connect(a.peer, peerOut, anchorIn);
  usleep(50000);
  n = 0;
  lost = 0;
  for (int i = 0; i < samples; ++i) {
    pause_in_phase(&seed, figures->periodMs);
    /* Both times are cleared before the request is raised. The other way round, a quick peer's
       time could be wiped and the wait would run out. */
    atomic_store(&a.receivedNs, 0);
    atomic_store(&a.peerWrittenNs, 0);
    atomic_store(&a.peerWriteRequested, 1);
    if (!wait_until_nonzero(&a.receivedNs, &a.peerWrittenNs, 0)) {
      ++lost;
      continue;
    }
    ms[n++] = (double)(atomic_load(&a.receivedNs) - atomic_load(&a.peerWrittenNs)) / 1e6;
  }
  summarise(ms, n, lost, &figures->receive);

  /* Callbacks end first, since they use the ring and the eventfd released below. */
  jack_deactivate(a.peer);
  jack_deactivate(a.client);
  jack_client_close(a.peer);
  jack_client_close(a.client);
  /* Set before the write, so that the receiver finds it when woken and returns instead of noting a
     time. */
  atomic_store(&a.stopping, 1);
  const uint64_t one = 1;
  if (write(a.eventFd, &one, sizeof one) < 0) {
  }
  pthread_join(a.receiver, NULL);
  close(a.eventFd);
  jack_ringbuffer_free(a.ring);
  free(ms);
  return 0;
}

/* A ratio prints as 0.00 when the anchor's figure is 0, as it is without samples. Ours at 2.0 ms
   beside 1.6 ms prints 1.25x and +0.400 ms. */
void cw_anchor_print_beside(const char* what, double oursP50Ms, double oursP99Ms,
                            const struct cw_anchor_path* anchor, double periodMs) {
  printf(
      "%s, period %.3f ms: ours p50 %.3f / p99 %.3f ms; anchor p50 %.3f / p99 %.3f ms; "
      "ratio p50 %.2fx, p99 %.2fx; ours adds p50 %+.3f ms, p99 %+.3f ms\n",
      what, periodMs, oursP50Ms, oursP99Ms, anchor->p50Ms, anchor->p99Ms,
      anchor->p50Ms > 0 ? oursP50Ms / anchor->p50Ms : 0.0,
      anchor->p99Ms > 0 ? oursP99Ms / anchor->p99Ms : 0.0, oursP50Ms - anchor->p50Ms,
      oursP99Ms - anchor->p99Ms);
}
