#!/usr/bin/env bash
# Installs what the build needs, builds the default preset and starts the
# bridge. Until the bridge application exists, it starts what does exist
# and says what it did.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
bin=build/default/bin

if [ -x "$bin/cuewright-sync-bridge" ]; then
  exec "$bin/cuewright-sync-bridge" "$@"
fi

echo "Built into $bin:"
for exe in "$bin"/cuewright-*; do
  [ -x "$exe" ] && echo "  ${exe##*/} $("$exe" --version 2>/dev/null | head -n 1)"
done

if [ -x "$bin/cuewright-native-host" ]; then
  container=$(mktemp -d)
  echo
  echo "Sending a hello through cuewright-native-host into the queue at $container:"
  CUEWRIGHT_GROUP_CONTAINER="$container" python3 - "$bin/cuewright-native-host" <<'PY'
import json, struct, subprocess, sys
msg = json.dumps({"type": "hello", "protocolVersion": 2, "clientId": "readme",
                  "requestId": "r-1"}).encode()
out = subprocess.run([sys.argv[1], "chrome-extension://demo/"],
                     input=struct.pack("=I", len(msg)) + msg, capture_output=True).stdout
n = struct.unpack("=I", out[:4])[0]
print("  reply:", json.loads(out[4:4 + n]))
PY
  echo "  queued files: $(ls "$container/CommandQueue" 2>/dev/null | wc -l)"
  rm -rf "$container"
fi
