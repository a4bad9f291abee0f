#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the
# fuzzers need. Idempotent and non-interactive; run as root or with sudo.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git dpkg-dev
  clang-14 libclang-rt-14-dev clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev uuid-dev
  jackd2 libjack-jackd2-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev libxdo-dev libx11-dev
  xvfb chromium firefox-esr
  pipewire pipewire-jack
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser tests' driver (playwright-core, web-ext) from npm, with the
# machine's node; it downloads no browser. Reinstalled when the lock changes.
browser_tests="$(dirname "$0")/../tests/browser"
if command -v npm >/dev/null; then
  if [ ! -f "$browser_tests/node_modules/.package-lock.json" ] ||
    [ "$browser_tests/package-lock.json" -nt "$browser_tests/node_modules/.package-lock.json" ]; then
    npm ci --prefix "$browser_tests" --no-audit --no-fund --loglevel=error
  fi
fi
