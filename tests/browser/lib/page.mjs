// One test page as the tests see it, whatever drives the browser: each call
// runs a method of the page's `harness` (page/harness.js) with JSON values.
// The steps both browsers go through are here too.

import assert from "node:assert/strict";

export const kSession = "session-1";
export const fps25 = { numerator: 25, denominator: 1, nominal: 25, dropFrame: false };

// JACK without real-time scheduling drops a cycle's MIDI now and then on a
// loaded machine; a command whose MIDI effect has not shown by then is sent
// again, as a page would.
const kResendMs = 4000;
const kBoundMs = 30000;
// Time for a command to reach a stopped host's input before it is killed.
const kUnreadMs = 50;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const frames25 = (tc) => {
  const [h, m, s, f] = tc.split(/[:;]/).map(Number);
  return ((h * 60 + m) * 60 + s) * 25 + f;
};

export class TestPage {
  // call(method, args) → the method's JSON result.
  constructor(name, call) {
    this.name = name;
    this.call = call;
    this.clientId = null;
  }

  async connect(options = {}) {
    const result = await this.call("connect", [options]);
    this.clientId = result.clientId ?? null;
    return result;
  }

  send(command, options = {}) {
    return this.call("send", [command, options]);
  }

  // typeof CuewrightBridge as the page's script found it when it ran
  // (atLoad) and now.
  helper() {
    return this.call("helper", []);
  }

  // The command host the extension runs for the page ends, `rounds` times:
  // killed just before a command, or stopped, sent a command it never
  // reads, and killed. Either way the command goes to the host that replaces
  // it, so the page gets its reply, never an error. `commandHost()` gives
  // the pid of the one running.
  async commandsOutliveTheHost(commandHost, rounds) {
    for (let round = 1; round <= rounds; ++round) {
      const pid = await commandHost();
      let reply;
      if (round % 2 === 1) {
        process.kill(pid, "SIGKILL");
        reply = await this.send({ type: "hello" });
      } else {
        process.kill(pid, "SIGSTOP");
        const replied = this.send({ type: "hello" });
        await sleep(kUnreadMs);
        process.kill(pid, "SIGKILL");
        reply = await replied;
      }
      assert.equal(reply.ok, true, `round ${round}: ${JSON.stringify(reply)}`);
      assert.equal(reply.phase, "queued", `round ${round}`);
    }
    await this.hello();
  }

  eventCount() {
    return this.call("eventCount", []);
  }

  eventsFrom(from) {
    return this.call("eventsFrom", [from]);
  }

  // The first event from `from` on whose fields equal `match`; fails the
  // test with the events seen when none comes within the bound.
  async event(match, from, timeoutMs = 30000) {
    const found = await this.call("waitEvent", [match, from, timeoutMs]);
    if (found) return found;
    const seen = (await this.eventsFrom(from)).map(
      (e) => `${e.type} ${e.phase ?? ""} ${e.timecode ?? ""} ${e.requestId ?? ""} ${e.message ?? ""}`,
    );
    assert.fail(`${this.name}: no event ${JSON.stringify(match)}; seen:\n${seen.slice(-30).join("\n")}`);
  }

  // The event, or null after timeoutMs.
  maybeEvent(match, from, timeoutMs) {
    return this.call("waitEvent", [match, from, timeoutMs]);
  }

  // Runs `attempt` (which sends a command) until it gives something, within
  // the bound; that.
  async resending(what, attempt) {
    const limit = Date.now() + kBoundMs;
    while (Date.now() < limit) {
      const done = await attempt();
      if (done) return done;
    }
    assert.fail(`${this.name}: ${what}, not within ${kBoundMs / 1000} s of sending again`);
  }

  // Sends a command the host must queue; the reply and the event count
  // before it, from where its answers are looked for.
  async queue(command, options) {
    const from = await this.eventCount();
    const reply = await this.send(command, options);
    assert.equal(reply.ok, true, `${command.type} not queued: ${JSON.stringify(reply)}`);
    assert.equal(reply.phase, "queued");
    return { reply, from };
  }

  // The bridge answers a hello with a status event, which is lost if the
  // extension's event port is not connected yet (its relay may still be
  // starting on a loaded machine), so the hello goes again until answered.
  async hello(options) {
    const { event } = await this.resending("no status answered the hello", async () => {
      const { reply, from } = await this.queue({ type: "hello" }, options);
      assert.equal(reply.type, "hello");
      assert.equal(reply.receivedClientId, this.clientId);
      assert.equal(reply.receivedProtocolVersion, 2);
      assert.equal(reply.nativeExtensionVersion, "1.0.0");
      return this.maybeEvent({ type: "status", requestId: reply.requestId }, from, kResendMs);
    });
    assert.equal(event.ok, true);
    assert.equal(event.replyToClientId, this.clientId);
    assert.match(event.message, /^Bridge 1\.0\.0 · /);
    return event;
  }

  // "configured", then the status that follows it.
  async configure(mode = "cuewright-master", timebase = fps25) {
    const { reply, from } = await this.queue({ type: "configure", mode, sessionId: kSession, timebase });
    const configured = await this.event({ type: "configured", requestId: reply.requestId }, from);
    assert.equal(configured.event.ok, true, configured.event.message);
    assert.equal(configured.event.action, mode);
    assert.equal(configured.event.message, `${mode} · clock from Pro Tools · waiting for MTC`);
    const status = await this.event({ type: "status" }, configured.index + 1);
    assert.equal(status.event.source, mode);
    assert.deepEqual(status.event.timebase, timebase);
  }

  transport(action, timecode, extra = {}) {
    return this.queue({ type: "transport", action, timecode, sessionId: kSession, ...extra });
  }

  // The command's results, phase by phase, in order; the last one.
  async phases(requestId, from, phases) {
    let found = { index: from - 1 };
    for (const phase of phases) {
      found = await this.event({ type: "command-result", requestId, phase }, found.index + 1);
      assert.equal(found.event.ok, true, found.event.message);
    }
    return found;
  }

  // A transport command's results through `phases`, the last one saying
  // `message`; that one, and the event count before the command.
  async transportThrough(action, timecode, phases, message) {
    const { reply, from } = await this.transport(action, timecode);
    const last = await this.phases(reply.requestId, from, phases);
    assert.equal(last.event.message, message);
    return { last, from };
  }

  // locate → "received", "complete", and the simulator's full frame there.
  locate(timecode = "01:00:00:00") {
    return this.resending(`the full frame at ${timecode}`, async () => {
      const { from } = await this.transportThrough("locate", timecode, ["received", "complete"],
        "Locate sent to Pro Tools");
      const mtc = await this.maybeEvent({ type: "mtc", source: "full-frame", timecode }, from, kResendMs);
      if (mtc) assert.equal(mtc.event.running, false);
      return mtc;
    });
  }

  // play → "received", "locate-sent", "play-sent", then two quarter-frame
  // positions, the second later than the first.
  play(timecode = "01:00:00:00") {
    return this.resending("the clock rolling", async () => {
      const { last: sent } = await this.transportThrough("play", timecode,
        ["received", "locate-sent", "play-sent"], "Play sent; waiting for Pro Tools MTC");
      const rolling = { type: "mtc", source: "quarter-frame" };
      const first = await this.maybeEvent(rolling, sent.index + 1, kResendMs);
      if (!first) return null;
      assert.equal(first.event.running, true);
      let next = first;
      while (next.event.timecode === first.event.timecode) {
        next = await this.event(rolling, next.index + 1);
      }
      assert.ok(frames25(next.event.timecode) > frames25(first.event.timecode),
        `${next.event.timecode} after ${first.event.timecode}`);
      return next;
    });
  }

  // stop → "received", "complete", the full frame at the stop's position,
  // then a status that says the clock stands, with no moving position
  // between the two.
  stop(timecode = "01:00:00:00") {
    return this.resending(`the clock standing at ${timecode}`, async () => {
      const { last: complete } = await this.transportThrough("stop", timecode,
        ["received", "complete"], "Stop sent to Pro Tools");
      const still = await this.maybeEvent({ type: "mtc", source: "full-frame", timecode },
        complete.index + 1, kResendMs);
      if (!still) return null;
      const status = await this.event({ type: "status" }, still.index + 1);
      const between = (await this.eventsFrom(still.index + 1)).slice(0, status.index - still.index - 1);
      const moving = between.filter((e) => e.type === "mtc" && e.running);
      return !status.event.running && moving.length === 0 && status;
    });
  }
}
