// Browser benchmark, run by hand: latency through the whole system in
// headless Chromium or Firefox ESR, against a JACK peer of the bridge
// (bench-browser-peer).
//
//   page → MMC Locate at the peer's input, through the extension's
//          long-lived port to the command host and through one-shot
//          sendNativeMessage, alternating in one run
//   MTC full frame written by the peer → its "mtc" event in the page
//
// Times are the page's performance.timeOrigin + now() and the peer's
// CLOCK_REALTIME, both read where the message is sent or seen. A message
// JACK dropped (without real-time scheduling a loaded machine misses cycles,
// and a missed cycle loses its MIDI) is counted as lost, not timed.
//
//   tools/with-jack.sh --period 64 node bench/browser/browser-latency.mjs build/default \
//       [samples] [chromium|firefox]

import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { spawn } from "node:child_process";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const testsDir = path.join(here, "..", "..", "tests", "browser");
const h = await import(path.join(testsDir, "lib", "harness.mjs"));
const { TestPage, fps25 } = await import(path.join(testsDir, "lib", "page.mjs"));

const buildDir = process.argv[2];
const samples = Number(process.argv[3] ?? 200);
const browser = process.argv[4] ?? "chromium";
if (!buildDir || !["chromium", "firefox"].includes(browser)) {
  console.error("usage: node browser-latency.mjs <build dir> [samples] [chromium|firefox]");
  process.exit(2);
}
const config = h.loadConfig(path.join(buildDir, "tests", "browser", "config.json"));
const peerPath = path.join(buildDir, "bin", "bench-browser-peer");
if (!fs.existsSync(peerPath)) throw new Error(`${peerPath} is missing: build bench-browser-peer`);
if (!process.env.JACK_DEFAULT_SERVER) throw new Error("run it under tools/with-jack.sh");

// Timecode i frames after 01:00:00:00 at 25 fps, and its MMC/MTC fields.
function timecode(i, hour = 1) {
  const f = i % 25;
  const s = Math.floor(i / 25) % 60;
  const m = Math.floor(i / 1500) % 60;
  const two = (n) => String(n).padStart(2, "0");
  return { text: `${two(hour)}:${two(m)}:${two(s)}:${two(f)}`, fields: [hour, m, s, f] };
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

function summary(name, values, lost) {
  const sorted = [...values].sort((a, b) => a - b);
  const f = (v) => v.toFixed(2).padStart(7);
  return `${name.padEnd(34)} n=${String(sorted.length).padStart(4)}  p50 ${f(percentile(sorted, 50))} ms` +
    `  p99 ${f(percentile(sorted, 99))} ms  max ${f(sorted.at(-1))} ms${lost ? `  lost ${lost}` : ""}`;
}

// The peer's lines: each Locate seen, by timecode, and each full frame sent.
class Peer {
  constructor(env) {
    this.process = spawn(peerPath, [], { env, stdio: ["pipe", "pipe", "inherit"] });
    this.locates = new Map();
    this.sent = new Map();
    this.waiters = [];
    this.ready = new Promise((resolve) => {
      readline.createInterface({ input: this.process.stdout }).on("line", (line) => {
        const [kind, us, data] = line.split(" ");
        if (kind === "ready") resolve();
        if (kind === "in" && /^F07F..0644060[1-9A-F]/i.test(data)) {
          const bytes = data.match(/../g).map((b) => parseInt(b, 16));
          const tc = [bytes[7] & 0x1f, bytes[8], bytes[9], bytes[10]];
          const text = tc.map((n) => String(n).padStart(2, "0")).join(":");
          if (!this.locates.has(text)) this.locates.set(text, Number(us) / 1000);
        }
        if (kind === "out") this.sent.set(data, Number(us) / 1000);
        for (const wake of this.waiters.splice(0)) wake();
      });
    });
  }

  async waitFor(map, key, boundMs = 5000) {
    const limit = Date.now() + boundMs;
    while (!map.has(key) && Date.now() < limit) {
      await new Promise((resolve) => {
        this.waiters.push(resolve);
        setTimeout(resolve, 100);
      });
    }
    return map.get(key);
  }

  sendFullFrame(fields) {
    this.process.stdin.write(`mtc ${fields.join(" ")}\n`);
  }

  stop() {
    this.process.stdin.end();
  }
}

// The browser with the extension and the hosts: close() and a page's call.
async function openBrowser(workspace, url) {
  const profile = workspace.dir("profile");
  if (browser === "chromium") {
    const { launchChromium, openChromiumPage } = await import(path.join(testsDir, "lib", "chromium.mjs"));
    h.writeChromiumHosts(config, profile);
    const context = await launchChromium(config, profile, workspace.env());
    return { close: () => context.close(), call: await openChromiumPage(context, url) };
  }
  const { Firefox } = await import(path.join(testsDir, "lib", "firefox.mjs"));
  const home = workspace.dir("home");
  h.installUserHosts(config, home);
  const firefox = await Firefox.launch({
    executable: config.firefox,
    profile,
    env: workspace.env({ HOME: home, XDG_CONFIG_HOME: path.join(home, ".config") }),
  });
  await firefox.installExtension(config.firefoxExtensionDir);
  return { close: () => firefox.close(), call: await firefox.openPage(url) };
}

const workspace = new h.Workspace("browser-bench");
const bridge = await h.startBridge(config, workspace);
const peer = new Peer(workspace.env());
await peer.ready;
const pages = await h.servePages(config);
const opened = await openBrowser(workspace, pages.url("/harness.html"));
try {
  const page = new TestPage("bench page", opened.call);
  await page.connect();
  await page.hello();
  await page.hello({ oneShot: true });
  await page.configure("cuewright-master", fps25);

  const latency = { port: [], oneShot: [] };
  const lost = { port: 0, oneShot: 0, mtc: 0 };
  for (let i = 0; i < 2 * samples; ++i) {
    const via = i % 2 === 0 ? "port" : "oneShot";
    const tc = timecode(i);
    const from = await page.eventCount();
    const { sentAt, reply } = await page.call("timedSend", [
      { type: "transport", action: "locate", timecode: tc.text, sessionId: "session-1" },
      { oneShot: via === "oneShot" },
    ]);
    if (!reply.ok) throw new Error(`locate not queued: ${JSON.stringify(reply)}`);
    await page.event({ type: "command-result", requestId: reply.requestId, phase: "complete" }, from);
    const seen = await peer.waitFor(peer.locates, tc.text);
    if (seen === undefined) lost[via] += 1;
    else latency[via].push(seen - sentAt);
  }

  const mtc = [];
  for (let i = 0; i < samples; ++i) {
    const tc = timecode(i, 2);
    const from = await page.eventCount();
    peer.sendFullFrame(tc.fields);
    const found = await page.call("waitEvent",
      [{ type: "mtc", source: "full-frame", timecode: tc.text }, from, 5000]);
    const sent = await peer.waitFor(peer.sent, tc.text);
    if (!found || sent === undefined) lost.mtc += 1;
    else mtc.push(found.at - sent);
  }

  console.log(`${browser}, JACK period ${process.env.CUEWRIGHT_JACK_PERIOD ?? "?"} frames at 48 kHz, ` +
    `${samples} samples each`);
  console.log(summary("page → Locate at peer (port)", latency.port, lost.port));
  console.log(summary("page → Locate at peer (one-shot)", latency.oneShot, lost.oneShot));
  console.log(summary("MTC at peer → event in page", mtc, lost.mtc));
} finally {
  await opened.close();
  peer.stop();
  await bridge.stop();
  await pages.close();
  workspace.remove();
}
