/* bench-jack-anchor [samples]: the bare JACK anchor on its own.
 *   tools/with-jack.sh --period 64 build/default/bin/bench-jack-anchor */
#include <stdio.h>
#include <stdlib.h>

#include "JackAnchor.h"

/* Runs the JACK measurement once and prints the period, then one line of figures for each
   direction. main passes the sample count to cw_jack_anchor_run and hands the two paths it fills
   in to print. */
static void print(const char* what, const struct cw_anchor_path* path) {
  printf("%-58s n=%d p50=%.3f ms p99=%.3f ms max=%.3f ms mean=%.3f ms lost=%d\n", what,
         path->samples, path->p50Ms, path->p99Ms, path->maxMs, path->meanMs, path->lost);
}

int main(int argc, char** argv) {
  const int samples = argc > 1 ? atoi(argv[1]) : 2000;
  /* Text that is not a number reads as 0, so it ends here too. */
  if (samples <= 0) {
    fprintf(stderr, "usage: bench-jack-anchor [samples, 2000]\n");
    return 2;
  }
  struct cw_anchor_figures figures;
  if (cw_jack_anchor_run(samples, &figures) != 0) return 1;
  printf("JACK period %u frames (%.3f ms) at %u Hz\n", figures.periodFrames, figures.periodMs,
         figures.sampleRate);
  print("anchor send (thread -> JACK ring -> cycle -> peer)", &figures.send);
  print("anchor receive (peer's cycle -> client -> eventfd -> thread)", &figures.receive);
  return 0;
}
