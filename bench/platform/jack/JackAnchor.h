/* The bare JACK anchor: what the two MIDI paths cost with JACK alone, no
 * product code, measured the way the harnesses measure ours.
 *
 *   send:    a plain thread puts an MMC Stop into a JACK ring buffer; the
 *            anchor client's cycle writes it to its output port; from just
 *            before the hand-over until the peer's cycle sees it
 *   receive: the peer's cycle writes an MMC Stop; the anchor client's cycle
 *            reads it and writes an eventfd; from the peer's cycle until a
 *            plain thread blocked on that eventfd wakes
 *
 * Both clients are opened on the server JACK_DEFAULT_SERVER names, and closed
 * again before the call returns. */
#ifndef CUEWRIGHT_BENCH_JACK_ANCHOR_H
#define CUEWRIGHT_BENCH_JACK_ANCHOR_H

#ifdef __cplusplus
extern "C" {
#endif

struct cw_anchor_path {
  int samples; /* measured */
  int lost;    /* not seen within 2 s */
  double p50Ms, p99Ms, maxMs, meanMs;
};

struct cw_anchor_figures {
  unsigned periodFrames;
  unsigned sampleRate;
  double periodMs;
  struct cw_anchor_path send;
  struct cw_anchor_path receive;
};

/* 0 on success; non-zero (and a line on stderr) when no server answers. */
int cw_jack_anchor_run(int samples, struct cw_anchor_figures* figures);

/* "ours p50 / p99 beside the anchor's, the ratio and the difference", one line. */
void cw_anchor_print_beside(const char* what, double oursP50Ms, double oursP99Ms,
                            const struct cw_anchor_path* anchor, double periodMs);

#ifdef __cplusplus
}
#endif

#endif
