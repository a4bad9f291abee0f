// What the browser tests and the benchmark share: a temporary tree (the
// bridge's container, a browser profile, a HOME), the bridge and the
// workstation simulator as child processes, the test pages on loopback, the
// native messaging host manifests, and the host processes a browser started.

import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const kWaitBoundMs = 30000;
const kBridgeClient = "Cuewright Dave Rudira";
const pageDir = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "page");

// The paths and identity CMake wrote for this build tree.
export function loadConfig(file = process.argv[2]) {
  if (!file) throw new Error("usage: node <test> <build>/tests/browser/config.json");
  return JSON.parse(fs.readFileSync(file, "utf8"));
}

// Exit code ctest reads as a skipped test (SKIP_RETURN_CODE).
export const kSkipped = 77;

export function skipUnless(condition, reason) {
  if (condition) return;
  console.log(`SKIPPED: ${reason}`);
  process.exit(kSkipped);
}

export function executable(file) {
  try {
    fs.accessSync(file, fs.constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls until `condition` gives something truthy; that value.
export async function waitUntil(condition, what, boundMs = kWaitBoundMs) {
  const limit = Date.now() + boundMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > limit) throw new Error(`not within ${boundMs / 1000} s: ${what}`);
    await sleep(50);
  }
}

export class Workspace {
  constructor(name) {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), `cuewright-${name}-`));
    this.container = this.dir("container");
    fs.chmodSync(this.container, 0o700);
  }

  dir(...parts) {
    const made = path.join(this.root, ...parts);
    fs.mkdirSync(made, { recursive: true });
    return made;
  }

  // The environment every process of the test runs in, browsers included:
  // the hosts they start find the container through it.
  env(extra = {}) {
    return { ...process.env, CUEWRIGHT_GROUP_CONTAINER: this.container, ...extra };
  }

  remove() {
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

// A child process whose stderr is kept (the last lines, for failures).
export class Child {
  constructor(name, command, args, env) {
    this.name = name;
    this.log = "";
    this.process = spawn(command, args, { env, stdio: ["ignore", "ignore", "pipe"] });
    this.process.stderr.setEncoding("utf8");
    this.process.stderr.on("data", (text) => {
      this.log = (this.log + text).slice(-8000);
    });
    this.exited = new Promise((resolve) => {
      this.process.on("exit", (code, signal) => resolve({ code, signal }));
    });
  }

  get pid() {
    return this.process.pid;
  }

  get running() {
    return this.process.exitCode === null && this.process.signalCode === null;
  }

  // Asks it to stop; killed if it has not within the bound. Its exit.
  async stop(signal = "SIGTERM", boundMs = 10000) {
    if (!this.running) return this.exited;
    this.process.kill(signal);
    const timer = setTimeout(() => this.process.kill("SIGKILL"), boundMs);
    const exit = await this.exited;
    clearTimeout(timer);
    return exit;
  }
}

// The headless bridge on the workspace's container; it is up once its event
// socket is there.
export async function startBridge(config, workspace) {
  const socket = path.join(workspace.container, "events");
  fs.rmSync(socket, { force: true });
  const bridge = new Child("bridge", config.syncBridge, ["--headless"], workspace.env());
  await waitUntil(() => fs.existsSync(socket) || !bridge.running, "the bridge's event socket");
  if (!bridge.running) throw new Error(`the bridge ended at start:\n${bridge.log}`);
  return bridge;
}

export function startSimulator(config, workspace, args = []) {
  return new Child(
    "daw-sim",
    config.dawSim,
    ["--connect", "--quiet", ...args],
    workspace.env(),
  );
}

// The simulator, once both its connections to the bridge exist. A server
// starved of the processor may answer its open too late (it ends then), so it
// is started again.
export async function startConnectedSimulator(config, workspace, args = []) {
  let simulator = startSimulator(config, workspace, args);
  await waitUntil(() => {
    if (!simulator.running) simulator = startSimulator(config, workspace, args);
    return simulatorConnected();
  }, "the simulator connected to the bridge");
  return simulator;
}

// Both of the simulator's connections to the bridge, as jack_lsp -c lists them.
export function simulatorConnected(name = "cuewright-daw-sim") {
  // libjack can hang in a client's close; a listing that does not end in
  // time counts as not yet connected and is asked again.
  const listing = spawnSync("jack_lsp", ["-c"], {
    encoding: "utf8",
    timeout: 10_000,
    killSignal: "SIGKILL",
  });
  if (listing.status !== 0) return false;
  let port = "";
  let fromSim = false;
  let toSim = false;
  for (const line of listing.stdout.split("\n")) {
    if (!line) continue;
    if (!line.startsWith(" ")) {
      port = line;
      continue;
    }
    const peer = line.trim();
    if (port === `${name}:MTC out` && peer.startsWith(`${kBridgeClient}:`)) fromSim = true;
    if (port === `${name}:MMC in` && peer.startsWith(`${kBridgeClient}:`)) toSim = true;
  }
  return fromSim && toSim;
}

function writeJson(file, value) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, JSON.stringify(value, null, 2) + "\n");
}

function hostManifests(config) {
  return [
    [config.commandHost, config.nativeHost, "Cuewright Sync Bridge commands"],
    [config.eventHost, config.eventRelay, "Cuewright Sync Bridge events"],
  ].map(([name, file, description]) => ({ name, description, path: file, type: "stdio" }));
}

// Chromium with its own --user-data-dir reads only <dir>/NativeMessagingHosts.
export function writeChromiumHosts(config, userDataDir) {
  for (const manifest of hostManifests(config)) {
    writeJson(path.join(userDataDir, "NativeMessagingHosts", `${manifest.name}.json`), {
      ...manifest,
      allowed_origins: [`chrome-extension://${config.chromiumExtensionId}/`],
    });
  }
}

// The per-user manifests under HOME, as the bridge's installer writes them
// (Firefox reads ~/.mozilla/native-messaging-hosts); that folder.
export function installUserHosts(config, home) {
  const run = spawnSync(config.syncBridge, ["--install-browser-hosts"], {
    encoding: "utf8",
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, ".config") },
  });
  if (run.status !== 0) throw new Error(`--install-browser-hosts failed:\n${run.stderr}`);
  return path.join(home, ".mozilla", "native-messaging-hosts");
}

// Processes of the host and the relay started for this workspace (found by
// the container in their environment), with their program's name.
export function hostProcesses(config, workspace) {
  const wanted = new Map([
    [fs.realpathSync(config.nativeHost), "host"],
    [fs.realpathSync(config.eventRelay), "relay"],
  ]);
  const mark = `CUEWRIGHT_GROUP_CONTAINER=${workspace.container}`;
  const found = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const kind = wanted.get(fs.readlinkSync(`/proc/${entry}/exe`));
      if (!kind) continue;
      const env = fs.readFileSync(`/proc/${entry}/environ`, "latin1").split("\0");
      if (env.includes(mark)) found.push({ pid: Number(entry), kind });
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return found;
}

export const processesOf = (config, workspace, kind) =>
  hostProcesses(config, workspace).filter((p) => p.kind === kind);

// The pid of the one running process of the kind, once there is exactly one.
export async function theOne(config, workspace, kind) {
  const [one] = await waitUntil(() => {
    const running = processesOf(config, workspace, kind);
    return running.length === 1 && running;
  }, `one ${kind}`);
  return one.pid;
}

// The test pages, served on 127.0.0.1 (an allowed origin) and 127.0.0.2 (not
// allowed), on one port; a copy of the extension's page script for the page
// that brings its own.
export async function servePages(config, extraFiles = {}) {
  const files = {
    "/harness.html": path.join(pageDir, "harness.html"),
    "/harness-with-copy.html": path.join(pageDir, "harness-with-copy.html"),
    "/harness.js": path.join(pageDir, "harness.js"),
    "/cuewright-bridge.js": path.join(config.chromiumExtensionDir, "page", "cuewright-bridge.js"),
    ...extraFiles,
  };
  const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8" };
  const handler = (request, response) => {
    const file = files[new URL(request.url, "http://x").pathname];
    if (!file) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, {
      "content-type": types[path.extname(file)] ?? "application/octet-stream",
      "cache-control": "no-store",
    });
    response.end(fs.readFileSync(file));
  };
  const listen = (server, host, port) =>
    new Promise((resolve, reject) => {
      server.once("error", reject);
      server.listen(port, host, () => resolve(server.address().port));
    });
  const allowed = http.createServer(handler);
  const port = await listen(allowed, "127.0.0.1", 0);
  const other = http.createServer(handler);
  await listen(other, "127.0.0.2", port);
  return {
    port,
    url: (file, host = "127.0.0.1") => `http://${host}:${port}${file}`,
    close: () => Promise.all([allowed, other].map((s) => new Promise((r) => s.close(r)))),
  };
}
