#!/usr/bin/env bash
# Runs a command against a private JACK server (dummy driver, 48 kHz, no
# real-time scheduling) and stops the server afterwards, on failure too. The
# command sees JACK_DEFAULT_SERVER naming that server, JACK_NO_START_SERVER=1
# and CUEWRIGHT_JACK_PERIOD. The exit code is the command's.
#
# The period is 1024 frames unless --period says otherwise. Without real-time
# scheduling a loaded machine misses the 1.3 ms deadlines of period 64 often,
# and in a missed cycle (an xrun) the server drops or repeats that cycle's
# MIDI; at 1024 (21 ms) a busy two-core machine under the sanitizers ran
# without one. Latency measurements ask for the short period.
#
#   tools/with-jack.sh ctest --test-dir build/default
#   tools/with-jack.sh build/default/bin/cuewright-daw-sim --connect
#   tools/with-jack.sh --period 64 build/default/bin/bench-jack-latency
set -uo pipefail

usage() {
  echo "usage: $0 [--period FRAMES] COMMAND [ARGS...]"
  echo "Runs COMMAND with a private JACK server (jackd, dummy driver, 48000 Hz, period 1024"
  echo "unless --period gives another)."
}

period=1024
while [ $# -gt 0 ]; do
  case "$1" in
    --help | -h)
      usage
      exit 0
      ;;
    --period)
      if [ $# -lt 2 ] || ! [[ "$2" =~ ^[1-9][0-9]*$ ]]; then
        echo "$0: --period needs a number of frames (a power of two, such as 64 or 1024)" >&2
        exit 2
      fi
      period=$2
      shift 2
      ;;
    --)
      shift
      break
      ;;
    *) break ;;
  esac
done
if [ $# -eq 0 ]; then
  usage >&2
  exit 2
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
    for _ in $(seq 1 500); do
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
export CUEWRIGHT_JACK_PERIOD="$period"

jackd -n "$name" --no-realtime -d dummy -r 48000 -p "$period" >"$log" 2>&1 &
server=$!

ready=""
for _ in $(seq 1 1500); do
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
  echo "$0: the JACK server \"$name\" did not come up within 30 s; its output:" >&2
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
