#!/usr/bin/env bash
# Builds the Debian package in the default build folder (or BUILD_DIR),
# installs it with apt-get as on a fresh machine, checks that the installed
# bridge runs and stops cleanly, that the browsers' system-wide host
# manifests name the installed hosts, and that --install-browser-hosts
# works from /usr/bin, then removes the package. Run as root, or with sudo.
#   tools/check-package.sh [--help] [BUILD_DIR]
set -euo pipefail

case "${1:-}" in
  -h | --help)
    sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build/default}")
package=cuewright-sync-bridge

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive

fail() {
  echo "check-package: $*" >&2
  exit 1
}

# Two checks at once would install and remove the one package under each
# other: the second waits.
exec 9>"${TMPDIR:-/tmp}/cuewright-check-package.lock"
flock 9

if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
  fail "$package is installed already; remove it first (apt-get remove $package)"
fi

bash "$root/tools/install-deps.sh"
cmake --preset default -B "$build" >/dev/null
cmake --build "$build"
rm -f "$build/${package}"_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build/${package}"_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single package in $build"
deb=${debs[0]}
echo "check-package: $(basename "$deb")"
dpkg-deb -f "$deb" Package Version Depends

scratch=$(mktemp -d)
bridge_pid=""
installed=""
cleanup() {
  [ -n "$bridge_pid" ] && kill -KILL "$bridge_pid" 2>/dev/null
  [ -n "$installed" ] && $sudo apt-get remove -y -qq "$package" >/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

# The package's own Depends must be enough: no recommendations.
$sudo apt-get install -y -qq --no-install-recommends "$deb" >/dev/null
installed=yes

# The installed programs, from PATH.
version=$(dpkg-deb -f "$deb" Version)
for program in cuewright-sync-bridge cuewright-native-host cuewright-event-relay cuewright-daw-sim; do
  [ "$(command -v "$program")" = "/usr/bin/$program" ] || fail "$program is not /usr/bin/$program"
  [ "$("$program" --version)" = "$version" ] || fail "$program --version is not $version"
done
[ -f "/usr/lib/$package/PlugIns/CuewrightSyncBridge Extension.appex/Info.json" ] ||
  fail "the embedded extension is missing"
grep -qx 'Exec=/usr/bin/cuewright-sync-bridge' /usr/share/applications/*.CuewrightSyncBridge.desktop ||
  fail "the desktop entry does not start /usr/bin/cuewright-sync-bridge"
[ -f "/usr/share/icons/hicolor/scalable/apps/$package.svg" ] || fail "the icon is missing"
[ -f "/usr/share/$package/firefox-extension/manifest.json" ] &&
  [ -s "/usr/share/$package/$package-firefox.xpi" ] || fail "the Firefox extension or its .xpi is missing"

# The headless bridge starts on a private container and ends on SIGTERM.
container="$scratch/container"
mkdir -m 0700 "$container"
CUEWRIGHT_GROUP_CONTAINER="$container" cuewright-sync-bridge --headless --midi loopback \
  </dev/null >"$scratch/bridge.out" 2>"$scratch/bridge.err" &
bridge_pid=$!
for _ in $(seq 300); do
  [ -S "$container/events" ] && grep -q "Cuewright Sync Bridge $version" "$scratch/bridge.err" && break
  kill -0 "$bridge_pid" 2>/dev/null || break
  sleep 0.1
done
[ -S "$container/events" ] || { cat "$scratch/bridge.err" >&2; fail "the bridge did not start"; }
kill -TERM "$bridge_pid"
status=0
wait "$bridge_pid" || status=$?
bridge_pid=""
[ "$status" -eq 0 ] || { cat "$scratch/bridge.err" >&2; fail "the bridge exited $status on SIGTERM"; }

# The system-wide manifests name the installed hosts.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
command_host=$(cache_value CUEWRIGHT_COMMAND_HOST)
event_host=$(cache_value CUEWRIGHT_EVENT_HOST)
manifests=()
for folder in /etc/chromium/native-messaging-hosts /etc/opt/chrome/native-messaging-hosts \
  /usr/lib/mozilla/native-messaging-hosts; do
  for pair in "$command_host:cuewright-native-host" "$event_host:cuewright-event-relay"; do
    host=${pair%%:*}
    manifest="$folder/$host.json"
    manifests+=("$manifest")
    [ -f "$manifest" ] || fail "$manifest is missing"
    grep -q "\"name\": \"$host\"," "$manifest" || fail "$manifest does not name $host"
    grep -q "\"path\": \"/usr/bin/${pair#*:}\"," "$manifest" || fail "$manifest does not start /usr/bin/${pair#*:}"
    [ "$(stat -c %a "$manifest")" = 644 ] || fail "$manifest is not mode 0644"
  done
done

# And per user, from the installed bridge.
HOME="$scratch/home" cuewright-sync-bridge --install-browser-hosts >/dev/null
grep -q "\"path\": \"/usr/bin/cuewright-event-relay\"," \
  "$scratch/home/.mozilla/native-messaging-hosts/$event_host.json" ||
  fail "--install-browser-hosts did not name /usr/bin/cuewright-event-relay"

$sudo apt-get remove -y -qq "$package" >/dev/null
installed=""
for gone in /usr/bin/cuewright-sync-bridge "/usr/lib/$package" "${manifests[@]}"; do
  [ ! -e "$gone" ] || fail "$gone is still there after apt-get remove"
done
echo "check-package: installed, ran and removed $(basename "$deb")"
