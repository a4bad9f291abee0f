// What the Chromium and Firefox end-to-end tests share: the checks that skip
// a test whose browser or packages are missing, one browser session (the
// bridge and the simulator on the run's JACK server, the pages on loopback,
// the browser with the extension and the hosts, a first page), and the cases
// every browser passes. A test file names its browser and its own cases.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import * as h from "./harness.mjs";
import { TestPage, fps25 } from "./page.mjs";

const testsDir = path.join(path.dirname(fileURLToPath(import.meta.url)), "..");

// Skips the test unless the browser, the npm package that drives it and a
// JACK server are there.
export function skipUnlessReady(browser, debianPackage, npmPackage) {
  h.skipUnless(h.executable(browser), `${browser} is missing (Debian package ${debianPackage})`);
  h.skipUnless(fs.existsSync(path.join(testsDir, "node_modules", npmPackage)),
    `the ${npmPackage} package is not installed: run npm ci in ${testsDir}`);
  h.skipUnless(process.env.JACK_DEFAULT_SERVER, "no JACK server: run under tools/with-jack.sh");
}

// The bridge, the simulator at 25 fps, the pages and the browser, for the
// cases of one describe block in order. `open(workspace)` starts the
// browser: openPage(url) → a page's call, close(), and its log.
export class BrowserSession {
  constructor(config, name, pageName, open) {
    this.config = config;
    this.name = name;
    this.pageName = pageName;
    this.open = open;
  }

  async start() {
    this.workspace = new h.Workspace(this.name);
    this.bridge = await h.startBridge(this.config, this.workspace);
    // The browser starts while the simulator connects; each is kept as it
    // comes, for end() to stop whatever started.
    const started = await Promise.allSettled([
      h.startConnectedSimulator(this.config, this.workspace, ["--rate", "25"]).then((simulator) => {
        this.simulator = simulator;
      }),
      h.servePages(this.config).then(async (pages) => {
        this.pages = pages;
        this.browser = await this.open(this.workspace);
      }),
    ]);
    const failed = started.find((s) => s.status === "rejected");
    if (failed) throw failed.reason;
    this.page = await this.openPage(this.pageName);
  }

  async end() {
    if (!this.browserClosed) await this.browser?.close();
    await this.simulator?.stop();
    if (this.bridge && process.exitCode) {
      console.log(`bridge's log:\n${this.bridge.log}`);
      if (this.browser?.log) console.log(`browser's log:\n${this.browser.log}`);
    }
    await this.bridge?.stop();
    await this.pages?.close();
    this.workspace?.remove();
  }

  async openPage(name, host = "127.0.0.1", file = "/harness.html") {
    return new TestPage(name, await this.browser.openPage(this.pages.url(file, host)));
  }

  async closeBrowser() {
    await this.browser.close();
    this.browserClosed = true;
  }

  async restartBridge() {
    await this.bridge.stop();
    this.bridge = await h.startBridge(this.config, this.workspace);
  }

  // The host and relay processes the browser started.
  hostProcesses() {
    return h.hostProcesses(this.config, this.workspace);
  }

  processesOf(kind) {
    return h.processesOf(this.config, this.workspace, kind);
  }

  theOne(kind) {
    return h.theOne(this.config, this.workspace, kind);
  }
}

// A describe block on one browser session; `cases(session)` declares its
// cases, which run in order.
export function describeBrowser(title, session, cases) {
  describe(title, () => {
    before(() => session.start());
    after(() => session.end());
    cases(session);
  });
}

// The first page says hello (reaching the extension `route`, over
// `transport`), configures 25 fps and locates.
export function firstContact(session, route, transport) {
  it(`a page on 127.0.0.1 that names no extension address has CuewrightBridge, reaches the extension ${route} and says hello`, async () => {
    const { page } = session;
    assert.deepEqual(await page.helper(), { atLoad: "object", now: "object" });
    const connected = await page.connect();
    assert.equal(connected.transport, transport, JSON.stringify(connected));
    const status = await page.hello();
    assert.equal(status.extensionBundleIdentifier, session.config.extensionBundleId);
  });

  it("configure cuewright-master at 25 fps: configured, then status", async () => {
    await session.page.configure("cuewright-master", fps25);
  });

  it("locate 01:00:00:00: received, complete, and the simulator's full frame there", async () => {
    await session.page.locate("01:00:00:00");
  });
}

export function foreignPagesRefused(session) {
  it("a page of another origin gets no CuewrightBridge, and with its own copy is refused", async () => {
    const stranger = await session.openPage("page on 127.0.0.2", "127.0.0.2");
    assert.deepEqual(await stranger.helper(), { atLoad: "undefined", now: "undefined" });
    const withCopy = await session.openPage("page on 127.0.0.2 with a copy", "127.0.0.2",
      "/harness-with-copy.html");
    const connected = await withCopy.connect({ timeoutMs: 2000 });
    assert.match(connected.refused ?? "", /not reachable/);
  });
}

export function commandsOutliveTheHost(session) {
  it("a command whose host was killed just before, or before it read it, reaches the bridge, 20 times", async () => {
    await session.page.commandsOutliveTheHost(() => session.theOne("host"), 20);
  });
}

export function closingEndsTheHosts(session) {
  it("closing the browser leaves no host or relay running", async () => {
    assert.ok(session.hostProcesses().length > 0);
    await session.closeBrowser();
    await h.waitUntil(() => session.hostProcesses().length === 0, "the hosts and relays ended");
  });
}
