#!/usr/bin/env bash
# Installs what the bridge needs, builds only the programs (the `bridge`
# preset: no tests, benchmarks or fuzzers, no npm) and starts the bridge
# (arguments are passed on to it; see --help): with its window when a display
# opens, headless with its status on stderr otherwise. Its MIDI ports go on
#   - the JACK server that is running (JACK_DEFAULT_SERVER, or the default
#     one), or PipeWire's JACK when started as `pw-jack tools/run.sh`;
#   - else PipeWire's JACK, when PipeWire is running;
#   - else a private JACK server named "cuewright" (dummy driver: no sound
#     card), stopped again when the bridge ends;
#   - else, with no JACK on the machine, ports inside the process
#     (--midi loopback).
# It says which. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh --bridge
cmake --preset bridge >/dev/null
cmake --build --preset bridge
bridge=build/bridge/bin/cuewright-sync-bridge
simulator=build/bridge/bin/cuewright-daw-sim

for arg in "$@"; do
  case "$arg" in
    --help | -h | --version | -V | --midi | --midi=* | --demo | --*-browser-hosts | --*-autostart)
      exec "$bridge" "$@"
      ;;
  esac
done

say() { echo "run.sh: $*" >&2; }
# Whether a JACK server answers, without starting one; bounded, as a client
# that finds a server half gone can hang in its close.
jack_answers() { JACK_NO_START_SERVER=1 timeout -s KILL 10 "$@" jack_lsp >/dev/null 2>&1; }
pipewire_jack=/usr/lib/x86_64-linux-gnu/pipewire-0.3/jack
pipewire_socket="${PIPEWIRE_RUNTIME_DIR:-${XDG_RUNTIME_DIR:-/run/user/$(id -u)}}/${PIPEWIRE_REMOTE:-pipewire-0}"

# Started through pw-jack: PipeWire's libjack is first on the library path.
# It ignores JACK_DEFAULT_SERVER and has no server to fall back on.
if [[ "${LD_LIBRARY_PATH:-}" == *pipewire-0.3/jack* ]]; then
  if command -v jack_lsp >/dev/null && jack_answers; then
    say "MIDI on PipeWire's JACK (pw-jack)"
    exec "$bridge" "$@"
  fi
  say "pw-jack: PipeWire is not running (no PipeWire server at $pipewire_socket)."
  say "Start it (systemctl --user start pipewire wireplumber), or run tools/run.sh without pw-jack."
  exit 1
fi

if command -v jack_lsp >/dev/null; then
  if jack_answers; then
    say "MIDI on the running JACK server \"${JACK_DEFAULT_SERVER:-default}\""
    exec "$bridge" "$@"
  fi
  # The private server of an earlier run that is still going.
  if [ -z "${JACK_DEFAULT_SERVER:-}" ] && jack_answers env JACK_DEFAULT_SERVER=cuewright; then
    say "MIDI on the running JACK server \"cuewright\" (no sound card; started by another run.sh)"
    export JACK_DEFAULT_SERVER=cuewright
    exec "$bridge" "$@"
  fi
  if command -v pw-jack >/dev/null && [ -S "$pipewire_socket" ] &&
    jack_answers env LD_LIBRARY_PATH="$pipewire_jack${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"; then
    say "MIDI on PipeWire's JACK (no JACK server was running; pw-jack)"
    exec pw-jack "$bridge" "$@"
  fi
fi

if command -v jackd >/dev/null && command -v jack_lsp >/dev/null; then
  name=${JACK_DEFAULT_SERVER:-cuewright}
  say "no JACK server and no PipeWire were running: MIDI on a private JACK server \"$name\"."
  say "It has no sound card (dummy driver, 48 kHz) and stops when the bridge does."
  say "Connect a workstation by starting it on that server, e.g."
  say "  JACK_DEFAULT_SERVER=$name ardour"
  say "  JACK_DEFAULT_SERVER=$name $simulator --connect"
  # Period 256 (5.3 ms): short enough for MTC to follow closely, long enough
  # not to drop MIDI on a loaded machine.
  exec tools/with-jack.sh --name "$name" --period 256 "$bridge" "$@"
fi

say "no JACK on this machine: MIDI ports inside the process (--midi loopback)"
exec "$bridge" --midi loopback "$@"
