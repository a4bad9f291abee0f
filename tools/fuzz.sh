#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a fixed time from its
# committed seed corpus. New inputs go to a scratch folder, not the repo.
#   tools/fuzz.sh [seconds-per-target]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}

bash tools/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p fuzz/artifacts
status=0
for target in build/fuzz/bin/fuzz-*; do
  [ -x "$target" ] || continue
  name=${target##*/fuzz-}
  mkdir -p "$scratch/$name"
  seeds=fuzz/corpus/$name
  [ -d "$seeds" ] || seeds=""
  echo "== fuzz-$name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="fuzz/artifacts/$name-" -print_final_stats=0 \
      "$scratch/$name" $seeds 2>"$scratch/$name.log"; then
    tail -n 40 "$scratch/$name.log"
    echo "fuzz-$name FAILED"
    status=1
  else
    grep -E '^Done|#[0-9]+.*DONE' "$scratch/$name.log" | tail -n 1 || true
  fi
done
exit $status
