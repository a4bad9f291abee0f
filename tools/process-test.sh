#!/usr/bin/env bash
# Runs one test that looks at the machine's process list (a test binary and
# its arguments, as ctest starts it) in a process namespace of its own, with
# /proc mounted for it: the processes it sees are the ones it started, so no
# other program named like the workstation is taken for its stand-in, and
# whatever it starts ends with it. The test runs as a child of the
# namespace's first process, not as that process (which no default signal
# action reaches).
#
# Listing the tests needs no namespace. Where the namespaces are refused (as
# root directly, otherwise through a user namespace), the test runs on the
# machine's process list and this says so; such a test waits while another
# process has its workstation's name.
#   tools/process-test.sh build/default/tests/test-ui-app --gtest_filter=BridgeApplication.*
set -uo pipefail

for arg in "$@"; do
  [ "$arg" = "--gtest_list_tests" ] && exec "$@"
done

namespaces=(--mount --pid --fork --kill-child --mount-proc --propagation private)
[ "$(id -u)" -eq 0 ] || namespaces=(--user --map-root-user "${namespaces[@]}")
if unshare "${namespaces[@]}" true 2>/dev/null; then
  # shellcheck disable=SC2016
  exec unshare "${namespaces[@]}" bash -c '"$@"; exit $?' process-test "$@"
fi
echo "$0: no process namespace of its own here (unshare refused); the test sees every process" >&2
exec "$@"
