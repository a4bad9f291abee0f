#!/usr/bin/env bash
# Installs what the build needs, builds a preset and runs every test of it:
# unit tests on virtual time, real processes and sockets, and JACK tests
# against a private JACK server started (and stopped) for the run.
#   tools/test.sh [default|debug|asan|tsan]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}

bash tools/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
# Most real-time tests spend their time waiting, so run as many at once as
# there are cores (up to eight); tests that share a JACK client name or a
# browser hold a resource lock and still run one at a time.
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
if [ -x tools/with-jack.sh ]; then
  tools/with-jack.sh ctest --preset "$preset" -j "$jobs"
else
  ctest --preset "$preset" -j "$jobs"
fi
