#!/usr/bin/env bash
# Installs what the build needs, builds the default preset and starts the
# bridge (arguments are passed on to it; see --help): with its window when a
# display opens, headless with its status on stderr otherwise. Its MIDI ports
# are JACK ports: on the JACK server that is running, else on a private one
# started for the run (stopped again when the bridge ends), else, with no
# JACK on the machine, ports inside the process (--midi loopback). It says
# which. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
bridge=build/default/bin/cuewright-sync-bridge

for arg in "$@"; do
  case "$arg" in
    --help | -h | --version | --midi | --midi=* | --demo) exec "$bridge" "$@" ;;
  esac
done

if command -v jack_lsp >/dev/null && JACK_NO_START_SERVER=1 jack_lsp >/dev/null 2>&1; then
  echo "run.sh: MIDI on the running JACK server${JACK_DEFAULT_SERVER:+ \"$JACK_DEFAULT_SERVER\"}" >&2
  exec "$bridge" "$@"
fi

if command -v jackd >/dev/null && command -v jack_lsp >/dev/null; then
  # shellcheck disable=SC2016
  exec tools/with-jack.sh bash -c '
    echo "run.sh: no JACK server was running; MIDI on a private one, JACK_DEFAULT_SERVER=$JACK_DEFAULT_SERVER" >&2
    echo "run.sh: connect a workstation (or build/default/bin/cuewright-daw-sim --connect) with that variable set" >&2
    exec "$0" "$@"' "$bridge" "$@"
fi

echo "run.sh: no JACK on this machine; MIDI ports inside the process (--midi loopback)" >&2
exec "$bridge" --midi loopback "$@"
