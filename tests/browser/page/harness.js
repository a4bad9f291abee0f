// The test page: connects through the extension and keeps every event, for
// the browser tests to drive with plain data (each call takes and gives
// JSON-able values). It names no extension address: on an allowed origin the
// extension has put CuewrightBridge into the page before this runs.
"use strict";

window.harness = {
  // What this script found as it ran, before any call.
  helperAtLoad: typeof globalThis.CuewrightBridge,
  bridge: null,
  events: [],
  // Arrival of each event on the wall clock, in ms with a fraction.
  arrivals: [],
  closed: null,
  waiters: [],

  helper() {
    return { atLoad: this.helperAtLoad, now: typeof globalThis.CuewrightBridge };
  },

  async connect(options = {}) {
    if (typeof globalThis.CuewrightBridge === "undefined") {
      return { refused: "CuewrightBridge is not in this page" };
    }
    this.bridge = CuewrightBridge.connect({
      ...options,
      onEvent: (event) => {
        this.events.push(event);
        this.arrivals.push(performance.timeOrigin + performance.now());
        for (const wake of this.waiters.splice(0)) wake();
      },
      onClose: (why) => {
        this.closed = why ?? "closed";
      },
    });
    try {
      await this.bridge.ready;
      return { clientId: this.bridge.clientId, transport: this.bridge.transport };
    } catch (error) {
      return { refused: error.message };
    }
  },

  // The reply, or { thrown } when the extension could not be reached.
  async send(command, options) {
    try {
      return await this.bridge.send(command, options);
    } catch (error) {
      return { thrown: error.message };
    }
  },

  // The reply with the wall-clock time at which the page sent it.
  async timedSend(command, options) {
    const sentAt = performance.timeOrigin + performance.now();
    return { sentAt, reply: await this.send(command, options) };
  },

  eventCount() {
    return this.events.length;
  },

  eventsFrom(from) {
    return this.events.slice(from);
  },

  // The first event at or after `from` whose fields equal those of `match`,
  // with its index; null after timeoutMs.
  async waitEvent(match, from = 0, timeoutMs = 30000) {
    const limit = Date.now() + timeoutMs;
    for (let i = from; ; ) {
      for (; i < this.events.length; ++i) {
        const event = this.events[i];
        if (Object.entries(match).every(([key, value]) => event[key] === value)) {
          return { index: i, event, at: this.arrivals[i] };
        }
      }
      const left = limit - Date.now();
      if (left <= 0) return null;
      await new Promise((resolve) => {
        this.waiters.push(resolve);
        setTimeout(resolve, left);
      });
    }
  },
};
