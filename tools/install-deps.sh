#!/usr/bin/env bash
# Installs the Debian packages the build needs. Idempotent and
# non-interactive; run as root or with sudo.
#   tools/install-deps.sh            everything: the build, the tests, the
#                                    benchmarks, the fuzzers, the package
#                                    checks and the browser tests' npm tooling
#   tools/install-deps.sh --bridge   only what building and running the
#                                    bridge needs (the `bridge` preset)
set -euo pipefail

usage() { sed -n '4,8p' "$0" | sed 's/^# \{0,1\}//'; }
scope=all
case "${1:-}" in
  "") ;;
  --bridge) scope=bridge ;;
  -h | --help)
    usage
    exit 0
    ;;
  *)
    echo "install-deps.sh: unknown option '$1'" >&2
    echo "Try 'install-deps.sh --help'." >&2
    exit 2
    ;;
esac

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# The bridge and its tools, and the JACK they run on.
packages=(
  build-essential cmake ninja-build pkg-config
  nlohmann-json3-dev uuid-dev
  jackd2 libjack-jackd2-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev libxdo-dev libx11-dev libqt6svg6
)
# PipeWire's JACK where PipeWire is there already; installing it would bring
# PipeWire itself onto a machine that uses something else.
if [ "$scope" = all ] || installed pipewire; then
  packages+=(pipewire-jack)
fi
if [ "$scope" = all ]; then
  packages+=(
    git dpkg-dev
    clang-14 libclang-rt-14-dev clang-format
    libgtest-dev libgmock-dev libbenchmark-dev
    xvfb x11-utils chromium firefox-esr
    pipewire
    lintian desktop-file-utils appstream help2man
    ardour # the end-to-end test with a real workstation, headless (ardour7-lua)
  )
fi

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

[ "$scope" = all ] || exit 0
# The browser tests' driver (playwright-core, web-ext) from npm, with the
# machine's node; it downloads no browser. Reinstalled when the lock changes.
browser_tests="$(dirname "$0")/../tests/browser"
if command -v npm >/dev/null; then
  if [ ! -f "$browser_tests/node_modules/.package-lock.json" ] ||
    [ "$browser_tests/package-lock.json" -nt "$browser_tests/node_modules/.package-lock.json" ]; then
    npm ci --prefix "$browser_tests" --no-audit --no-fund --loglevel=error
  fi
fi
