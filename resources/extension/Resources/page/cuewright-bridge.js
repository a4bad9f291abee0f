// Page side of the Cuewright Sync Bridge extension. Fills in the protocol
// fields of each command, sends it to the extension and hands the replies
// and the bridge's events to callbacks. The extension runs it in every
// allowed page, in the page's own world before the page's scripts, so no
// page has to name the extension's address (which in Firefox differs from
// profile to profile).
//
//   const bridge = CuewrightBridge.connect({ onEvent, onReply, onClose });
//   await bridge.ready;
//   const reply = await bridge.send({ type: "hello" });
//
// In Chromium the page talks to the extension directly (externally
// connectable), elsewhere and with { transport: "window" } through the
// extension's content script. `ready` fails when neither answers within
// timeoutMs (a page of another origin). A field given as undefined is left
// out of the command; { oneShot: true } sends it through a host of its own.
"use strict";

(function (global) {
  const protocolVersion = 2;
  const toExtension = "cuewright-bridge:page";
  const fromExtension = "cuewright-bridge:extension";
  const storageKey = "cuewright-bridge";

  function randomId() {
    if (global.crypto?.randomUUID) return global.crypto.randomUUID();
    const bytes = global.crypto.getRandomValues(new Uint8Array(16));
    return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  }

  // The client ID stays for the tab's life, across reloads, and sequence
  // numbers keep rising across reloads: the bridge refuses a sequence that
  // is not above the last one it took from this client.
  function tabState() {
    let state = null;
    try {
      state = JSON.parse(global.sessionStorage.getItem(storageKey));
    } catch {}
    if (!state || typeof state.clientId !== "string") state = { clientId: randomId(), sequence: 0 };
    return {
      clientId: state.clientId,
      nextSequence() {
        state.sequence += 1;
        try {
          global.sessionStorage.setItem(storageKey, JSON.stringify(state));
        } catch {}
        return state.sequence;
      },
    };
  }

  // The content script's channel, shaped like a runtime port.
  function windowChannel() {
    const listeners = [];
    const onMessage = (event) => {
      if (event.source !== global || event.data?.channel !== fromExtension) return;
      for (const listener of listeners) listener(event.data);
    };
    global.addEventListener("message", onMessage);
    return {
      kind: "window",
      listen(listener) {
        listeners.push(listener);
      },
      post(message) {
        global.postMessage({ channel: toExtension, ...message }, global.location.origin);
      },
      close() {
        global.removeEventListener("message", onMessage);
      },
    };
  }

  function externalChannel(extensionId) {
    const port = global.chrome.runtime.connect(extensionId, { name: "cuewright-page" });
    return {
      kind: "external",
      listen(listener) {
        port.onMessage.addListener(listener);
        port.onDisconnect.addListener(() => listener({ closed: true }));
      },
      post(message) {
        port.postMessage(message);
      },
      close() {
        port.disconnect();
      },
    };
  }

  function connect(options = {}) {
    const { onEvent, onReply, onClose, extensionId, transport = "auto", timeoutMs = 5000 } = options;
    const tab = tabState();
    const pending = new Map();
    let nextId = 0;
    let channel = null;
    let closed = false;

    function receive(message) {
      if (message.event !== undefined) {
        onEvent?.(message.event);
      } else if (message.id !== undefined && pending.has(message.id)) {
        const { resolve, command } = pending.get(message.id);
        pending.delete(message.id);
        onReply?.(message.reply, command);
        resolve(message.reply);
      } else if (message.closed || message.error) {
        closed = true;
        for (const { reject } of pending.values()) reject(new Error(message.error ?? "closed"));
        pending.clear();
        onClose?.(message.error);
      }
    }

    function use(made) {
      channel = made;
      channel.listen(receive);
    }

    // Direct when the browser offers it and the extension is known;
    // otherwise the content script, which also says who the extension is.
    const ready = new Promise((resolve, reject) => {
      const direct = global.chrome?.runtime?.connect;
      if (transport !== "window" && direct && extensionId) {
        use(externalChannel(extensionId));
        return resolve();
      }
      const content = windowChannel();
      content.listen((message) => {
        if (!message.ready || channel) return;
        if (transport !== "window" && direct && message.extensionId) {
          content.close();
          use(externalChannel(message.extensionId));
        } else {
          use(content);
          content.post({ attach: true });
        }
        resolve();
      });
      content.post({ open: true });
      setTimeout(() => {
        if (!channel) reject(new Error("Cuewright Sync Bridge is not reachable from this page"));
      }, timeoutMs);
    });

    function send(command, { oneShot = false } = {}) {
      const message = {
        protocolVersion,
        clientId: tab.clientId,
        requestId: randomId(),
        sequence: tab.nextSequence(),
        sentAtMs: Date.now(),
        ...command,
      };
      for (const key of Object.keys(message)) if (message[key] === undefined) delete message[key];
      return ready.then(
        () =>
          new Promise((resolve, reject) => {
            if (closed) return reject(new Error("the extension closed the connection"));
            const id = ++nextId;
            pending.set(id, { resolve, reject, command: message });
            channel.post({ id, message, oneShot });
          }),
      );
    }

    return {
      clientId: tab.clientId,
      ready,
      send,
      get transport() {
        return channel?.kind;
      },
      close() {
        channel?.close();
      },
    };
  }

  global.CuewrightBridge = { connect, protocolVersion };
})(globalThis);
