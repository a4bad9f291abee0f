#!/usr/bin/env bash
# Runs a command against a private JACK server (dummy driver, 48 kHz, period
# 64, no real-time scheduling) and stops the server afterwards, on failure
# too. The command sees JACK_DEFAULT_SERVER naming that server and
# JACK_NO_START_SERVER=1. The exit code is the command's.
#
#   tools/with-jack.sh ctest --test-dir build/default
#   tools/with-jack.sh build/default/bin/cuewright-daw-sim --connect
set -uo pipefail

if [ $# -eq 0 ] || [ "$1" = "--help" ] || [ "$1" = "-h" ]; then
  echo "usage: $0 COMMAND [ARGS...]"
  echo "Runs COMMAND with a private JACK server (jackd, dummy driver, 48000 Hz, period 64)."
  [ $# -eq 0 ] && exit 2 || exit 0
fi

if ! command -v jackd >/dev/null || ! command -v jack_lsp >/dev/null; then
  echo "$0: jackd and jack_lsp are needed (Debian package jackd2)" >&2
  exit 127
fi

name="cuewright-test-$$-$RANDOM"
log="$(mktemp -t jackd.XXXXXX.log)"
server=""

stop_server() {
  if [ -n "$server" ] && kill -0 "$server" 2>/dev/null; then
    kill -TERM "$server" 2>/dev/null
    for _ in $(seq 1 150); do
      kill -0 "$server" 2>/dev/null || break
      sleep 0.02
    done
    kill -KILL "$server" 2>/dev/null
    wait "$server" 2>/dev/null
  fi
  rm -f "$log"
}
trap stop_server EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

export JACK_NO_START_SERVER=1
export JACK_DEFAULT_SERVER="$name"

jackd -n "$name" --no-realtime -d dummy -r 48000 -p 64 >"$log" 2>&1 &
server=$!

ready=""
for _ in $(seq 1 500); do
  if ! kill -0 "$server" 2>/dev/null; then
    break
  fi
  if jack_lsp >/dev/null 2>&1; then
    ready=yes
    break
  fi
  sleep 0.02
done

if [ -z "$ready" ]; then
  echo "$0: the JACK server \"$name\" did not come up within 10 s; its output:" >&2
  cat "$log" >&2
  if grep -q "Too many servers already active" "$log"; then
    echo "$0: JACK's registry of servers (/dev/shm/jack-shm-registry, eight places) is full;" \
      "servers that were killed keep their places until one of the same name starts again." >&2
  fi
  exit 1
fi

"$@"
status=$?
exit $status
