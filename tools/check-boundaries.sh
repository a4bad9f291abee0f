#!/usr/bin/env bash
# Fails when a core library includes or links anything of the platform layer,
# Qt or JACK. The core builds on POSIX and the standard library alone, so a
# port to another system adds a folder under src/platform/ and changes
# nothing else.
#   tools/check-boundaries.sh [--help] [SOURCE_ROOT]
set -euo pipefail

case "${1:-}" in
  -h | --help)
    sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
esac
root=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}

# The core libraries. The user interface's logic is in src/ui; its Qt
# widgets are platform code.
core=(timecode protocol extension midi events bridge support ui)
# Where the targets that the core must not link are defined.
outside=(src/platform tools)

status=0
fail() {
  echo "check-boundaries: $*" >&2
  status=1
}

dirs=()
for lib in "${core[@]}"; do
  if [ -d "$root/src/$lib" ]; then
    dirs+=("$root/src/$lib")
  else
    fail "src/$lib: no such core folder; correct the list in $0"
  fi
done
[ "${#dirs[@]}" -gt 0 ] || exit 1

# Include lines naming platform/ (also through ../), JACK's or Qt's headers.
include='^[[:space:]]*#[[:space:]]*(include|import)[[:space:]]*'
forbidden='[<"]((\.\./)*platform/|jack/|Qt[A-Za-z0-9]*[/>]|Q[A-Z][A-Za-z]*>|q[a-z]+\.h>)'
while IFS= read -r hit; do
  fail "${hit#"$root/"}: a core library includes code of the platform layer, Qt or JACK"
done < <(grep -rnE "$include$forbidden" "${dirs[@]}" \
  --include='*.h' --include='*.hpp' --include='*.c' --include='*.cc' --include='*.cpp' \
  --include='*.inl' --include='*.in' || true)

# Link lines: Qt and JACK packages and every target built outside the core.
targets=()
for dir in "${outside[@]}"; do
  [ -d "$root/$dir" ] || continue
  while IFS= read -r name; do targets+=("$name"); done < <(
    find "$root/$dir" \( -name CMakeLists.txt -o -name '*.cmake' \) -exec cat {} + |
      sed 's/#.*$//' | tr '\n' ' ' |
      grep -oE '(add_library|add_executable)[[:space:]]*\([[:space:]]*[A-Za-z0-9_.+-]+' |
      sed -E 's/.*\([[:space:]]*//' | sort -u)
done
banned='Qt[0-9]*(::[A-Za-z0-9_]+)?|[Jj][Aa][Cc][Kk][A-Za-z0-9_]*|PkgConfig::[A-Za-z0-9_]*JACK[A-Za-z0-9_]*|cuewright_platform[A-Za-z0-9_]*'
for name in "${targets[@]}"; do banned+="|${name//./\\.}"; done
calls='(target_link_libraries|link_libraries|find_package|pkg_check_modules)[[:space:]]*\([^)]*\)'
while IFS= read -r file; do
  while IFS= read -r call; do
    # One word an argument, generator expressions such as $<LINK_ONLY:x> unwrapped.
    bad=$(sed -E 's/^[^(]*\(//; s/\)$//' <<<"$call" | tr -s ' \t' '\n' |
      sed -E 's/^\$<[A-Za-z_]+://; s/>+$//' | grep -xE "$banned" | sort -u | tr '\n' ' ' || true)
    [ -z "$bad" ] || fail "${file#"$root/"}: a core library links ${bad% } ($call)"
  done < <(sed 's/#.*$//' "$file" | tr '\n' ' ' | grep -oE "$calls" || true)
done < <(find "${dirs[@]}" \( -name CMakeLists.txt -o -name '*.cmake' \))

[ "$status" -eq 0 ] && echo "check-boundaries: the core includes and links no platform, Qt or JACK code"
exit "$status"
