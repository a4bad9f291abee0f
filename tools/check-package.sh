#!/usr/bin/env bash
# Builds the Debian package in the default build folder (or BUILD_DIR) and
# checks it as Debian and a user would: lintian (--pedantic; any E or W
# fails), desktop-file-validate and appstreamcli on what it ships; installs it
# with apt-get as on a fresh machine; checks the installed programs, manual
# pages, conffiles and browser host manifests, and runs a message through the
# installed bridge, host and relay; then removes and purges it and checks that
# nothing of it is left. Run as root, or with sudo.
#   tools/check-package.sh [--help] [BUILD_DIR]
set -euo pipefail

case "${1:-}" in
  -h | --help)
    sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build/default}")
package=cuewright-sync-bridge
programs=(cuewright-sync-bridge cuewright-native-host cuewright-event-relay cuewright-daw-sim)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
export LC_ALL=C

fail() {
  echo "check-package: $*" >&2
  exit 1
}
say() { echo "check-package: $*"; }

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
say "$(basename "$deb")"
dpkg-deb -f "$deb" Package Version Depends

scratch=$(mktemp -d)
bridge_pid=""
relay_pid=""
installed=""
before="$scratch/packages-before"
cleanup() {
  [ -n "$bridge_pid" ] && kill -KILL "$bridge_pid" 2>/dev/null
  [ -n "$relay_pid" ] && kill -KILL "$relay_pid" 2>/dev/null
  [ -n "$installed" ] && $sudo apt-get purge -y -qq "$package" >/dev/null
  pulled_in_purge
  rm -rf "$scratch"
}
# What installing the package pulled in is purged again afterwards, so that
# the machine is left as it was found.
pulled_in_purge() {
  [ -f "$before" ] || return 0
  local pulled
  pulled=$(comm -13 "$before" <(installed_packages))
  if [ -n "$pulled" ]; then
    # shellcheck disable=SC2086
    $sudo apt-get purge -y -qq $pulled >/dev/null
  fi
  rm -f "$before"
}
installed_packages() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" {print $2}' | sort; }
trap cleanup EXIT

# Debian's checks, on the package as built.
lintian_out="$scratch/lintian"
lintian --pedantic --tag-display-limit 0 "$deb" >"$lintian_out" 2>&1 || true
grep -v "running with root privileges is not recommended" "$lintian_out" >&2 || true
if grep -q '^[EW]: ' "$lintian_out"; then
  fail "lintian found errors or warnings"
fi
contents="$scratch/contents"
dpkg-deb -x "$deb" "$contents"
desktop_files=("$contents"/usr/share/applications/*.desktop)
[ ${#desktop_files[@]} -eq 1 ] && [ -f "${desktop_files[0]}" ] || fail "no single desktop entry"
desktop-file-validate "${desktop_files[0]}" || fail "desktop-file-validate refused $(basename "${desktop_files[0]}")"
metainfo=("$contents"/usr/share/metainfo/*.metainfo.xml)
[ -f "${metainfo[0]}" ] || fail "no AppStream metainfo"
appstreamcli validate --no-net "${metainfo[0]}" >"$scratch/appstream" 2>&1 ||
  { cat "$scratch/appstream" >&2; fail "appstreamcli validate refused $(basename "${metainfo[0]}")"; }
[ -z "$(find "$contents/etc/opt" -mindepth 0 2>/dev/null)" ] || fail "the package ships files in /etc/opt"
say "lintian, desktop-file-validate and appstreamcli are clean"

# The package's own Depends must be enough: no recommendations.
installed_packages >"$before"
# Chrome's folder is ours to remove on purge only when we made it.
etc_opt_before=$(find /etc/opt -maxdepth 2 2>/dev/null | sort || true)
$sudo apt-get install -y -qq --no-install-recommends "$deb" >/dev/null
installed=yes

# The installed programs, from PATH, each with its manual page.
version=$(dpkg-deb -f "$deb" Version)
for program in "${programs[@]}"; do
  [ "$(command -v "$program")" = "/usr/bin/$program" ] || fail "$program is not /usr/bin/$program"
  [ "$("$program" --version)" = "$program $version" ] || fail "$program --version is not '$program $version'"
  [ -f "/usr/share/man/man1/$program.1.gz" ] || fail "$program has no manual page"
done
for program in cuewright-sync-bridge cuewright-daw-sim; do
  completion=/usr/share/bash-completion/completions/$program
  [ -f "$completion" ] && bash -n "$completion" || fail "$program has no bash completion"
done
[ -f "/usr/lib/$package/PlugIns/CuewrightSyncBridge Extension.appex/Info.json" ] ||
  fail "the embedded extension is missing"
grep -qx 'Exec=/usr/bin/cuewright-sync-bridge' /usr/share/applications/*.CuewrightSyncBridge.desktop ||
  fail "the desktop entry does not start /usr/bin/cuewright-sync-bridge"
[ -f "/usr/share/icons/hicolor/scalable/apps/$package.svg" ] || fail "the icon is missing"
[ -f "/usr/share/$package/firefox-extension/manifest.json" ] &&
  [ -s "/usr/share/$package/$package-firefox.xpi" ] || fail "the Firefox extension or its .xpi is missing"

# The system-wide manifests name the installed hosts; Chromium's are
# conffiles, Chrome's in /etc/opt are the maintainer scripts' and no file of
# the package.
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
conffiles=$(dpkg-query -W -f='${Conffiles}\n' "$package")
for host in "$command_host" "$event_host"; do
  grep -q " /etc/chromium/native-messaging-hosts/$host.json " <<<"$conffiles" ||
    fail "/etc/chromium/native-messaging-hosts/$host.json is not a conffile"
done
! dpkg -L "$package" | grep -q '^/etc/opt' || fail "the package owns files in /etc/opt"

# A message through the installed bridge, host and relay: the page's
# configure is queued by the host, and the bridge's answer reaches the relay.
container="$scratch/container"
mkdir -m 0700 "$container"
export CUEWRIGHT_GROUP_CONTAINER="$container"
cuewright-sync-bridge --headless --midi loopback \
  </dev/null >"$scratch/bridge.out" 2>"$scratch/bridge.err" &
bridge_pid=$!
for _ in $(seq 300); do
  [ -S "$container/events" ] && grep -q "Cuewright Sync Bridge $version" "$scratch/bridge.err" && break
  kill -0 "$bridge_pid" 2>/dev/null || break
  sleep 0.1
done
[ -S "$container/events" ] || { cat "$scratch/bridge.err" >&2; fail "the bridge did not start"; }

# A native message: its length in four bytes, least significant first.
frame() {
  local n=${#1}
  # shellcheck disable=SC2059
  printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $((n & 255)) $((n >> 8 & 255)) $((n >> 16 & 255)) $((n >> 24 & 255)))%s" "$1"
}
mkfifo "$scratch/relay.in"
cuewright-event-relay <"$scratch/relay.in" >"$scratch/relay.out" 2>"$scratch/relay.err" &
relay_pid=$!
exec 8>"$scratch/relay.in"
configure='{"type":"configure","mode":"off","clientId":"check-package","sessionId":"check-package","requestId":"check-1","protocolVersion":2,"timebase":{"numerator":25,"denominator":1,"nominal":25,"dropFrame":false}}'
answered=""
for _ in $(seq 30); do
  reply=$(frame "$configure" | cuewright-native-host | tail -c +5)
  grep -q '"phase":"queued"' <<<"$reply" || fail "the host did not queue the message: $reply"
  for _ in $(seq 10); do
    if tr -c '[:print:]' '\n' <"$scratch/relay.out" | grep -q '"requestId":"check-1".*"type":"configured"\|"type":"configured".*"requestId":"check-1"'; then
      answered=yes
      break 2
    fi
    sleep 0.1
  done
done
exec 8>&-
wait "$relay_pid" || fail "the relay exited $? when the browser closed its stdin"
relay_pid=""
[ -n "$answered" ] || { cat "$scratch/relay.err" "$scratch/bridge.err" >&2; fail "the bridge's answer did not reach the relay"; }
unset CUEWRIGHT_GROUP_CONTAINER

kill -TERM "$bridge_pid"
status=0
wait "$bridge_pid" || status=$?
bridge_pid=""
[ "$status" -eq 0 ] || { cat "$scratch/bridge.err" >&2; fail "the bridge exited $status on SIGTERM"; }
say "a configure went through the installed host, bridge and relay"

# And per user, from the installed bridge.
HOME="$scratch/home" cuewright-sync-bridge --install-browser-hosts >/dev/null
grep -q "\"path\": \"/usr/bin/cuewright-event-relay\"," \
  "$scratch/home/.mozilla/native-messaging-hosts/$event_host.json" ||
  fail "--install-browser-hosts did not name /usr/bin/cuewright-event-relay"

# Remove: the programs and every manifest but the conffiles go; purge: the
# conffiles and the folders the maintainer scripts made go too.
$sudo apt-get remove -y -qq "$package" >/dev/null || fail "apt-get remove exited $?"
for gone in /usr/bin/cuewright-sync-bridge "/usr/lib/$package" "${manifests[@]}"; do
  case "$gone" in /etc/chromium/*) continue ;; esac
  [ ! -e "$gone" ] || fail "$gone is still there after apt-get remove"
done
$sudo apt-get purge -y -qq "$package" >/dev/null || fail "apt-get purge exited $?"
installed=""
left=$(find /etc /usr /var/lib /opt -name '*cuewright*' 2>/dev/null || true)
[ -z "$left" ] || fail "left after apt-get purge: $left"
[ "$(find /etc/opt -maxdepth 2 2>/dev/null | sort || true)" = "$etc_opt_before" ] ||
  fail "apt-get purge did not leave /etc/opt as it was: $(find /etc/opt -maxdepth 2 2>/dev/null)"
pulled_in_purge
say "installed, ran, removed and purged $(basename "$deb"); nothing of it is left"
