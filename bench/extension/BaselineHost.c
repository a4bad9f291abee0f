/* The least a native messaging host can do: read each frame, answer it with
 * a fixed reply. The host's start-up and per-message cost is measured
 * against this. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int readExactly(char* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(0, out + done, size - done);
    if (n <= 0) return 0;
    done += (size_t)n;
  }
  return 1;
}

int main(void) {
  static const char reply[] = "{\"ok\":true,\"phase\":\"queued\"}";
  char frame[4 + sizeof reply - 1];
  uint32_t replyLength = sizeof reply - 1;
  memcpy(frame, &replyLength, 4);
  memcpy(frame + 4, reply, replyLength);
  for (;;) {
    uint32_t length;
    if (!readExactly((char*)&length, 4)) return 0;
    char* body = malloc(length ? length : 1);
    if (!body || !readExactly(body, length)) return 1;
    free(body);
    if (write(1, frame, sizeof frame) != (ssize_t)sizeof frame) return 1;
  }
}
