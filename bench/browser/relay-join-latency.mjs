// Benchmark, run by hand: how soon a relay that joins a running bridge hears
// its status, from the relay's hello to the first frame back. The bridge
// runs headless on the loopback MIDI back end; each relay joins at another
// point of the 2 s heartbeat and leaves after the frame.
//
//   node bench/browser/relay-join-latency.mjs build/default [joins]

import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const h = await import(path.join(here, "..", "..", "tests", "browser", "lib", "harness.mjs"));

const buildDir = process.argv[2];
const joins = Number(process.argv[3] ?? 20);
if (!buildDir) {
  console.error("usage: node relay-join-latency.mjs <build dir> [joins]");
  process.exit(2);
}
const config = h.loadConfig(path.join(buildDir, "tests", "browser", "config.json"));

function frame(value) {
  const body = Buffer.from(JSON.stringify(value));
  const head = Buffer.alloc(4);
  head.writeUInt32LE(body.length);
  return Buffer.concat([head, body]);
}

// ms from the hello to the first byte of a frame.
function join(socketPath) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(socketPath, () => {
      const sentAt = performance.now();
      socket.once("data", () => {
        resolve(performance.now() - sentAt);
        socket.destroy();
      });
      socket.write(frame({ extensionBundleIdentifier: config.extensionBundleId }));
    });
    socket.once("error", reject);
  });
}

const workspace = new h.Workspace("relay-join");
const bridge = new h.Child("bridge", config.syncBridge, ["--headless", "--midi", "loopback"],
  workspace.env());
const socketPath = path.join(workspace.container, "events");
try {
  await h.waitUntil(() => fs.existsSync(socketPath), "the bridge's event socket");
  await h.sleep(1000);
  const times = [];
  for (let i = 0; i < joins; ++i) {
    await h.sleep(137 * (i % 7));
    times.push(await join(socketPath));
  }
  times.sort((a, b) => a - b);
  const at = (p) => times[Math.min(times.length - 1, Math.ceil(p * times.length) - 1)].toFixed(2);
  console.log(`relay hello → first frame, ${joins} joins: p50 ${at(0.5)} ms  p99 ${at(0.99)} ms  ` +
    `max ${times.at(-1).toFixed(2)} ms`);
} finally {
  await bridge.stop();
  workspace.remove();
}
