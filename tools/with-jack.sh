#!/usr/bin/env bash
# Runs a command against a private JACK server (dummy driver, 48 kHz) and
# stops the server afterwards, on failure too. The command sees
# JACK_DEFAULT_SERVER naming that server, JACK_NO_START_SERVER=1, and
# CUEWRIGHT_JACK_PERIOD and CUEWRIGHT_JACK_SCHEDULING for servers of its own.
# The exit code is the command's.
#
# The server asks for real-time scheduling, as jackd does by default, and
# runs without it where that is not permitted (it says so in its log). A
# server without it is starved on a busy machine: it runs cycles late (xruns),
# dropping or repeating their MIDI, and answers a client's open or close late
# enough for the client to give up. --no-realtime asks for that server anyway.
#
# The period is 1024 frames unless --period says otherwise (21 ms; period 64
# is 1.3 ms, which a loaded machine without real-time scheduling misses
# often). Latency measurements ask for the short period.
#
# --name gives the server a name of its own choosing (a stable one for a
# user to point a workstation at) instead of a new one each run.
#
# --isolated runs the server and the command in a JACK world of their own:
# their own /dev/shm, IPC and process list (Linux namespaces; as root, or
# through a user namespace where those are allowed, else it says so and
# shares the machine's). Every JACK server and client of a user shares
# /dev/shm: a server that stops deletes the metadata store there
# (jack_db-<uid>) under the clients of every other server, whose next
# jack_client_close can then hang. Concurrent tests each with a server of
# their own need this; when the command ends or is killed, everything in
# that world ends with it.
#
#   tools/with-jack.sh ctest --test-dir build/default
#   tools/with-jack.sh build/default/bin/cuewright-daw-sim --connect
#   tools/with-jack.sh --period 64 build/default/bin/bench-jack-latency
set -uo pipefail

usage() {
  echo "usage: $0 [--period FRAMES] [--no-realtime] [--name NAME] [--isolated] COMMAND [ARGS...]"
  echo "       $0 --can-isolate"
  echo "Runs COMMAND with a private JACK server (jackd, dummy driver, 48000 Hz, period 1024"
  echo "unless --period gives another; named NAME, else a new name each run; real-time"
  echo "scheduling where permitted unless --no-realtime; with --isolated, in a /dev/shm, IPC"
  echo "and process namespace of its own)."
  echo "--can-isolate tells by its exit code whether --isolated gets those namespaces here."
}

# The namespaces of --isolated: as root directly, otherwise through a user
# namespace.
namespaces=(--mount --ipc --pid --fork --kill-child --mount-proc --propagation private)
[ "$(id -u)" -eq 0 ] || namespaces=(--user --map-root-user "${namespaces[@]}")
can_isolate() { unshare "${namespaces[@]}" true 2>/dev/null; }

arguments=("$@")
period=1024
name=""
scheduling=--realtime
isolated=""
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
    --name)
      if [ $# -lt 2 ] || [ -z "$2" ]; then
        echo "$0: --name needs a server name" >&2
        exit 2
      fi
      name=$2
      shift 2
      ;;
    --no-realtime)
      scheduling=--no-realtime
      shift
      ;;
    --isolated)
      isolated=yes
      shift
      ;;
    --can-isolate)
      # Whether --isolated gets its namespaces here (exit code 0), and nothing else.
      can_isolate
      exit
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

if [ -n "$isolated" ] && [ -z "${CUEWRIGHT_JACK_ISOLATED:-}" ]; then
  if can_isolate; then
    # shellcheck disable=SC2016
    exec unshare "${namespaces[@]}" env CUEWRIGHT_JACK_ISOLATED=1 bash -c \
      'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$@"' with-jack "$0" "${arguments[@]}"
  fi
  echo "$0: no namespaces of its own here (unshare refused); the server shares /dev/shm" >&2
fi
# Marks this invocation only: a command inside may isolate itself again.
unset CUEWRIGHT_JACK_ISOLATED

[ -n "$name" ] || name="cuewright-test-$$-$RANDOM"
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
export CUEWRIGHT_JACK_SCHEDULING="$scheduling"

jackd -n "$name" "$scheduling" -d dummy -r 48000 -p "$period" >"$log" 2>&1 &
server=$!

ready=""
for _ in $(seq 1 1500); do
  if ! kill -0 "$server" 2>/dev/null; then
    break
  fi
  if timeout -s KILL 10 jack_lsp >/dev/null 2>&1; then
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
# What the server said is the one record of late cycles and of clients that
# did not finish theirs: kept for a failed command.
if [ $status -ne 0 ] && [ -s "$log" ]; then
  lines=$(wc -l <"$log")
  echo "$0: the command failed ($status); the JACK server \"$name\" wrote $lines lines:" >&2
  if [ "$lines" -le 200 ]; then
    cat "$log" >&2
  else
    head -n 100 "$log" >&2
    echo "[... $((lines - 200)) lines ...]" >&2
    tail -n 100 "$log" >&2
  fi
fi
exit $status
