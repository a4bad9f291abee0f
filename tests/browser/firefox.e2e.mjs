// Firefox end to end: Debian's Firefox ESR, headless, with the generated
// Firefox extension as the packed .xpi a user installs; the hosts through the per-user manifests that
// --install-browser-hosts writes into a temporary HOME; the headless bridge
// and the simulator on the run's JACK server.
//   node firefox.e2e.mjs <build>/tests/browser/config.json

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import * as h from "./lib/harness.mjs";
import { TestPage, fps25 } from "./lib/page.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const config = h.loadConfig();
h.skipUnless(h.executable(config.firefox), `${config.firefox} is missing (Debian package firefox-esr)`);
h.skipUnless(fs.existsSync(path.join(here, "node_modules", "ws")),
  `the ws package is not installed: run npm ci in ${here}`);
h.skipUnless(process.env.JACK_DEFAULT_SERVER, "no JACK server: run under tools/with-jack.sh");
const { Firefox } = await import("./lib/firefox.mjs");

describe("Firefox with the extension, the hosts and the bridge", () => {
  let workspace;
  let bridge;
  let simulator;
  let pages;
  let firefox;
  let page;

  before(async () => {
    workspace = new h.Workspace("firefox");
    const home = workspace.dir("home");
    const hosts = h.installUserHosts(config, home);
    for (const name of [config.commandHost, config.eventHost]) {
      assert.ok(fs.existsSync(path.join(hosts, `${name}.json`)), `${name}.json in ${hosts}`);
    }
    bridge = await h.startBridge(config, workspace);
    simulator = await h.startConnectedSimulator(config, workspace, ["--rate", "25"]);
    pages = await h.servePages(config);
    firefox = await Firefox.launch({
      executable: config.firefox,
      profile: workspace.dir("profile"),
      env: workspace.env({ HOME: home, XDG_CONFIG_HOME: path.join(home, ".config") }),
    });
    await firefox.installExtension(config.firefoxXpi);
    page = new TestPage("Firefox page", await firefox.openPage(pages.url("/harness.html")));
  });

  after(async () => {
    await firefox?.close();
    await simulator?.stop();
    if (bridge && process.exitCode) console.log(`bridge's log:\n${bridge.log}\nFirefox:\n${firefox?.log}`);
    await bridge?.stop();
    await pages?.close();
    workspace?.remove();
  });

  it("a page on 127.0.0.1 that names no extension address has CuewrightBridge, reaches the extension through its content script and says hello", async () => {
    assert.deepEqual(await page.helper(), { atLoad: "object", now: "object" });
    const connected = await page.connect();
    assert.equal(connected.transport, "window", JSON.stringify(connected));
    const status = await page.hello();
    assert.equal(status.extensionBundleIdentifier, config.extensionBundleId);
  });

  it("configure cuewright-master at 25 fps: configured, then status", async () => {
    await page.configure("cuewright-master", fps25);
  });

  it("locate 01:00:00:00: received, complete, and the simulator's full frame there", async () => {
    await page.locate("01:00:00:00");
  });

  it("a page of another origin gets no CuewrightBridge, and with its own copy is refused", async () => {
    const stranger = new TestPage("page on 127.0.0.2",
      await firefox.openPage(pages.url("/harness.html", "127.0.0.2")));
    assert.deepEqual(await stranger.helper(), { atLoad: "undefined", now: "undefined" });
    const withCopy = new TestPage("page on 127.0.0.2 with a copy",
      await firefox.openPage(pages.url("/harness-with-copy.html", "127.0.0.2")));
    const connected = await withCopy.connect({ timeoutMs: 2000 });
    assert.match(connected.refused ?? "", /not reachable/);
  });

  it("a command whose host was killed just before, or before it read it, reaches the bridge, 20 times", async () => {
    await page.commandsOutliveTheHost(() => h.theOne(config, workspace, "host"), 20);
  });

  it("closing the browser leaves no host or relay running", async () => {
    assert.ok(h.hostProcesses(config, workspace).length > 0);
    await firefox.close();
    await h.waitUntil(() => h.hostProcesses(config, workspace).length === 0,
      "the hosts and relays ended");
  });
});
