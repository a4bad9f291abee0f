#!/usr/bin/env bash
# Installs what the build needs, builds a preset and runs every test of it:
# unit tests on virtual time, real processes and sockets, and JACK tests
# against a private JACK server started (and stopped) for the run.
#   tools/test.sh [default|debug|asan]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}

bash tools/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
if [ -x tools/with-jack.sh ]; then
  tools/with-jack.sh ctest --preset "$preset"
else
  ctest --preset "$preset"
fi
