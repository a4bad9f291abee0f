// Chromium end to end: Debian's Chromium, headless, with the built
// extension; the command host and the event relay through host manifests in
// the profile; the headless bridge and the workstation simulator on the
// run's JACK server. The cases run in order on one browser session.
//   node chromium.e2e.mjs <build>/tests/browser/config.json

import assert from "node:assert/strict";
import { before, it } from "node:test";
import * as e2e from "./lib/e2e.mjs";
import * as h from "./lib/harness.mjs";
import { fps25, kSession } from "./lib/page.mjs";

const config = h.loadConfig();
e2e.skipUnlessReady(config.chromium, "chromium", "playwright-core");

const kMetadata =
  "Protocol/client/request metadata is missing. Update CW and the browser extension to Bridge 1.0.0.";
const kTooLarge = "Message over 64 KiB; the extension did not send it to the bridge.";
const kExpired = "Expired or duplicate command; nothing executed.";
const kBadTransport = "Invalid transport action or timecode (00\u201323 hours).";
const kHeartbeatMs = 2000;

const session = new e2e.BrowserSession(config, "chromium", "page A", async (workspace) => {
  const { openChromium } = await import("./lib/chromium.mjs");
  return openChromium(config, workspace);
});

e2e.describeBrowser("Chromium with the extension, the hosts and the bridge", session, () => {
  let page;
  before(() => {
    page = session.page;
  });

  e2e.firstContact(session, "directly", "external");

  it("play: locate-sent, play-sent, then the clock advances", async () => {
    await page.play("01:00:00:00");
  });

  it("stop: complete, and the clock stops at the stop's position", async () => {
    await page.stop("01:00:00:00");
  });

  it("the host's refusals, with its own texts", async () => {
    const pad = { numerator: 25, denominator: 1, nominal: 29.97, dropFrame: false };
    const cases = [
      [{ type: undefined }, "Invalid native message.", {}],
      [{ type: "Hello" }, "Unsupported bridge command.", { type: "Hello" }],
      [{ type: "hello", protocolVersion: "2" }, kMetadata, { receivedProtocolVersion: "2" }],
      [{ type: "status-request", clientId: "" }, kMetadata, { receivedClientId: "" }],
      [{ type: "transport", requestId: 42 }, kMetadata, { requestId: 42 }],
      [{ type: "transport", action: "locate", timecode: "01:00:00:00", timebase: pad },
        "Invalid native message fields; check the session frame rate and extension resources.", {}],
    ];
    for (const [command, error, echoed] of cases) {
      const reply = await page.send(command);
      const what = JSON.stringify(command);
      assert.equal(reply.ok, false, what);
      assert.equal(reply.error, error, what);
      assert.equal(reply.phase, undefined, what);
      assert.equal(reply.nativeExtensionVersion, "1.0.0", what);
      for (const [key, value] of Object.entries(echoed)) assert.equal(reply[key], value, what);
      if (command.type === undefined) assert.equal("type" in reply, false);
    }
  });

  it("the bridge's refusals, with its own texts", async () => {
    const unsupported = { numerator: 48, denominator: 2, nominal: 24, dropFrame: false };
    const { reply, from } = await page.queue({ type: "configure", mode: "cuewright-master",
      sessionId: kSession, timebase: unsupported });
    const configured = await page.event({ type: "configured", requestId: reply.requestId }, from);
    assert.equal(configured.event.ok, false);
    assert.equal(configured.event.message,
      "Unsupported frame rate. Use 23.976, 24, 25, 29.97 or 30 fps; DF only at 29.97.");

    const cases = [
      ["sent 10 s ago", ["locate", "01:00:00:00", { sentAtMs: Date.now() - 10000 }], kExpired],
      ["an old sequence", ["locate", "01:00:00:00", { sequence: 1 }], kExpired],
      ["another tab", ["locate", "01:00:00:00", { clientId: "another-tab" }],
        "Transport rejected: this CW tab is not the active master. Select CW master and reconnect."],
      ["hour 24", ["locate", "24:00:00:00"], kBadTransport],
      ["Play in capitals", ["Play", "01:00:00:00"], kBadTransport],
    ];
    for (const [what, [action, timecode, extra], message] of cases) {
      const sent = await page.transport(action, timecode, extra);
      const { event } = await page.event({ type: "command-result", requestId: sent.reply.requestId },
        sent.from);
      assert.equal(event.phase, "rejected", what);
      assert.equal(event.ok, false, what);
      assert.equal(event.message, message, what);
    }
  });

  it("a message over 64 KiB is refused by the extension and never reaches the bridge", async () => {
    const under = await page.send({ type: "hello", padding: "x".repeat(60 * 1024) });
    assert.equal(under.ok, true, JSON.stringify(under).slice(0, 200));
    const from = await page.eventCount();
    const over = await page.send({ type: "hello", padding: "x".repeat(64 * 1024) });
    assert.deepEqual(over, { ok: false, error: kTooLarge, type: "hello", requestId: over.requestId });
    // The bridge takes commands in order: once the next one is answered,
    // the large one would have been too.
    await page.hello();
    const seen = await page.eventsFrom(from);
    assert.deepEqual(seen.filter((e) => e.requestId === over.requestId), []);
  });

  it("replies go to the page that sent the command, events to every page", async () => {
    const other = await session.openPage("page B");
    assert.equal((await other.connect({ transport: "window" })).transport, "window");
    assert.notEqual(other.clientId, page.clientId);
    const fromA = await page.eventCount();
    const fromB = await other.eventCount();
    const [a, b] = await Promise.all([page.send({ type: "hello" }), other.send({ type: "hello" })]);
    assert.equal(a.receivedClientId, page.clientId);
    assert.equal(b.receivedClientId, other.clientId);
    for (const [viewer, from] of [[page, fromA], [other, fromB]]) {
      for (const reply of [a, b]) await viewer.event({ type: "status", requestId: reply.requestId }, from);
    }
  });

  it("a one-shot command goes through a host of its own", async () => {
    await page.hello({ oneShot: true });
  });

  e2e.foreignPagesRefused(session);

  it("the event port comes back after the relay ends, the command port after the host ends", async () => {
    for (const kind of ["relay", "host"]) {
      const old = await session.theOne(kind);
      process.kill(old, "SIGKILL");
      await h.waitUntil(() => session.processesOf(kind).some((p) => p.pid !== old), `a new ${kind}`);
      const from = await page.eventCount();
      await page.hello();
      await page.event({ type: "status" }, from);
    }
  });

  e2e.commandsOutliveTheHost(session);

  it("after the bridge restarts, its status comes before its next heartbeat, and commands flow again", async () => {
    const from = await page.eventCount();
    const before = (await page.event({ type: "status" }, from)).event.bridgeInstanceId;
    await session.restartBridge();
    const status = await page.event({ type: "status" }, from);
    let next = status;
    while (next.event.bridgeInstanceId === before) {
      next = await page.event({ type: "status" }, next.index + 1);
    }
    // A relay quick enough hears the start-up status itself (the first event
    // of the new bridge); otherwise the status sent when it joined comes
    // between two heartbeats, which are at least 2 s apart on the bridge's
    // clock.
    if (next.event.eventSequence !== 1) {
      const after = await page.event({ type: "status", bridgeInstanceId: next.event.bridgeInstanceId },
        next.index + 1);
      const gap = after.event.timestampMs - next.event.timestampMs;
      assert.ok(gap < kHeartbeatMs - 1, `the first two statuses of the new bridge ${gap} ms apart`);
    }
    await h.waitUntil(() => h.simulatorConnected(), "the simulator reconnected to the new bridge");
    await page.hello();
    await page.configure("cuewright-master", fps25);
    await page.locate("01:00:00:00");
  });

  e2e.closingEndsTheHosts(session);
});
