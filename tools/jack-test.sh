#!/usr/bin/env bash
# Runs one JACK test (a test binary and its arguments, as ctest starts it) on
# a JACK server of its own, in a JACK world of its own (with-jack.sh
# --isolated): no other test's server, clients, graph churn or server exit
# reaches it, and whatever it starts ends with it. The server takes the period
# and scheduling of the run's (CUEWRIGHT_JACK_PERIOD, CUEWRIGHT_JACK_SCHEDULING).
#
# Listing the tests needs no server, and without jackd the test runs as it
# is (the JACK tests then skip). Where the namespaces are refused, the test
# runs on the run's server if there is one (JACK_DEFAULT_SERVER): servers of
# their own, stopping beside one another, would delete each other's metadata
# store.
#   tools/jack-test.sh build/default/tests/test-platform-jack --gtest_filter=JackBridgeTest.*
set -uo pipefail

for arg in "$@"; do
  [ "$arg" = "--gtest_list_tests" ] && exec "$@"
done
command -v jackd >/dev/null || exec "$@"

with_jack="$(dirname "$0")/with-jack.sh"
options=(--period "${CUEWRIGHT_JACK_PERIOD:-1024}")
[ "${CUEWRIGHT_JACK_SCHEDULING:-}" = "--no-realtime" ] && options+=(--no-realtime)
if "$with_jack" --can-isolate; then
  exec "$with_jack" --isolated "${options[@]}" "$@"
fi
[ -n "${JACK_DEFAULT_SERVER:-}" ] && exec "$@"
exec "$with_jack" "${options[@]}" "$@"
