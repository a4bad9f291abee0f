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
  xvfb chromium
  pipewire pipewire-jack
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
