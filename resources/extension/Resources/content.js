// Runs in Cuewright pages: carries the page's window messages to the
// extension's background over one port, and what comes back to the page.
"use strict";

(() => {
  const api = globalThis.browser ?? globalThis.chrome;
  const fromPage = "cuewright-bridge:page";
  const toPage = "cuewright-bridge:extension";
  let port = null;

  function tellPage(message) {
    window.postMessage({ channel: toPage, ...message }, window.location.origin);
  }

  function openPort() {
    port = api.runtime.connect({ name: "cuewright-page" });
    port.onMessage.addListener((message) => tellPage(message));
    port.onDisconnect.addListener(() => {
      port = null;
      tellPage({ closed: true });
    });
  }

  window.addEventListener("message", (event) => {
    const data = event.data;
    if (event.source !== window || data?.channel !== fromPage) return;
    // A page that can reach the extension directly asks who it is and
    // never attaches here.
    if (data.open) return tellPage({ ready: true, extensionId: api.runtime.id });
    if (!port) openPort();
    if (data.attach) return;
    port.postMessage({ id: data.id, message: data.message, oneShot: data.oneShot === true });
  });
})();
