// Background of the Cuewright Sync Bridge extension. Pages connect to it
// (directly where the browser allows it, otherwise through content.js); it
// keeps one port to the command host, whose replies come back in the order
// the commands went, and one to the event relay, whose events go to every
// page. Both ports live only while a page is connected.
"use strict";

if (typeof globalThis.CUEWRIGHT_CONFIG === "undefined") importScripts("config.js");

const api = globalThis.browser ?? globalThis.chrome;
const config = globalThis.CUEWRIGHT_CONFIG;

// The host takes up to 1 MiB; commands are a few hundred bytes, so anything
// this large is a page bug and is stopped here.
const kMaxMessageBytes = 64 * 1024;
const kTooLarge = "Message over 64 KiB; the extension did not send it to the bridge.";
const kNotJson = "Invalid native message.";
const kRefusedOrigin = "This page's origin may not use Cuewright Sync Bridge.";
const kFirstRetryMs = 250;
const kLastRetryMs = 30000;
// A reload closes and reopens a page's port; the hosts outlive that.
const kIdleCloseMs = 10000;

const encoder = new TextEncoder();
const pages = new Set();

function allowedOrigin(origin) {
  if (origin === config.homeOrigin) return true;
  return /^http:\/\/(127\.0\.0\.1|localhost)(:\d{1,5})?$/.test(origin);
}

function senderOrigin(sender) {
  if (sender?.origin) return sender.origin;
  try {
    return new URL(sender.url).origin;
  } catch {
    return "";
  }
}

// One native port that reopens after it ends, waiting longer each time it
// ends without having carried a message.
class NativeLink {
  constructor(host, onMessage, onEnd) {
    this.host = host;
    this.onMessage = onMessage;
    this.onEnd = onEnd;
    this.port = null;
    this.retryMs = kFirstRetryMs;
    this.timer = null;
    this.wanted = false;
  }

  open() {
    this.wanted = true;
    clearTimeout(this.timer);
    this.timer = null;
    if (this.port) return this.port;
    const port = api.runtime.connectNative(this.host);
    this.port = port;
    port.onMessage.addListener((message) => {
      this.retryMs = kFirstRetryMs;
      this.onMessage(message);
    });
    port.onDisconnect.addListener(() => {
      const why = api.runtime.lastError?.message ?? port.error?.message ?? "the host ended";
      if (this.port === port) this.port = null;
      if (this.wanted) {
        this.timer = setTimeout(() => this.wanted && this.open(), this.retryMs);
        this.retryMs = Math.min(this.retryMs * 2, kLastRetryMs);
      }
      // Told last, so that it may open the port again at once.
      this.onEnd(why);
    });
    return port;
  }

  // A port that refused a message has ended, whether or not it said so yet.
  refused(port, why) {
    if (this.port === port) this.port = null;
    try {
      port.disconnect();
    } catch {}
    this.onEnd(why);
  }

  // A port closed from this side hears no onDisconnect.
  close() {
    this.wanted = false;
    clearTimeout(this.timer);
    this.timer = null;
    const port = this.port;
    this.port = null;
    if (!port) return;
    port.disconnect();
    this.onEnd("closed by the extension");
  }
}

// Commands sent to the command host and not answered yet, in sending order
// (its replies come in that order): { message, answer, resent }.
const waiting = [];

// A host that ended has not answered the commands still waiting; most it
// never read. Each goes once more, with the same requestId, to the host that
// starts in its place: the bridge answers a repeat of a command it did take
// from its answer cache and executes nothing. Only a second loss reaches the
// page.
function resendUnanswered(why) {
  const unanswered = waiting.splice(0);
  for (const command of unanswered) {
    if (command.resent || !commands.wanted) {
      command.answer({ ok: false, error: `The native host ended before it answered: ${why}` });
    } else {
      command.resent = true;
      sendToHost(command);
    }
  }
}

const commands = new NativeLink(
  config.commandHost,
  (reply) => waiting.shift()?.answer(reply),
  resendUnanswered,
);

const events = new NativeLink(
  config.eventHost,
  (message) => {
    if (message?.name !== "cuewright-bridge-event") return;
    const payload = message.userInfo?.payload;
    for (const page of pages) post(page, { event: payload });
  },
  () => {},
);

let idleTimer = null;

function post(page, message) {
  try {
    page.postMessage(message);
  } catch {
    pages.delete(page);
  }
}

function refusal(message, error) {
  const reply = { ok: false, error };
  if (typeof message?.type === "string") {
    reply.type = message.type;
    if ("requestId" in message) reply.requestId = message.requestId;
  }
  return reply;
}

function handleCommand(page, envelope) {
  const id = envelope?.id;
  const message = envelope?.message;
  const answer = (reply) => post(page, { id, reply });
  const text = JSON.stringify(message);
  if (text === undefined) return answer(refusal(message, kNotJson));
  if (encoder.encode(text).length > kMaxMessageBytes) return answer(refusal(message, kTooLarge));

  if (envelope.oneShot) {
    api.runtime.sendNativeMessage(config.commandHost, message).then(answer, (error) =>
      answer({ ok: false, error: `The native host did not answer: ${error?.message ?? error}` }),
    );
    return;
  }
  sendToHost({ message, answer, resent: false });
}

// A port whose host has just ended may refuse the message before it says
// that it disconnected: that is its end too.
function sendToHost(command) {
  const port = commands.open();
  waiting.push(command);
  try {
    port.postMessage(command.message);
  } catch (error) {
    commands.refused(port, `it did not take the command: ${error.message}`);
  }
}

function onPageConnect(page) {
  if (page.name !== "cuewright-page") return;
  if (!allowedOrigin(senderOrigin(page.sender))) {
    post(page, { error: kRefusedOrigin });
    page.disconnect();
    return;
  }
  clearTimeout(idleTimer);
  pages.add(page);
  events.open();
  commands.open();
  page.onMessage.addListener((envelope) => handleCommand(page, envelope));
  page.onDisconnect.addListener(() => {
    pages.delete(page);
    if (pages.size > 0) return;
    idleTimer = setTimeout(() => {
      if (pages.size > 0) return;
      commands.close();
      events.close();
    }, kIdleCloseMs);
  });
}

api.runtime.onConnect.addListener(onPageConnect);
api.runtime.onConnectExternal?.addListener(onPageConnect);
