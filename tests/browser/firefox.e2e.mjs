// Firefox end to end: Debian's Firefox ESR, headless, with the generated
// Firefox extension as the packed .xpi a user installs; the hosts through the per-user manifests that
// --install-browser-hosts writes into a temporary HOME; the headless bridge
// and the simulator on the run's JACK server.
//   node firefox.e2e.mjs <build>/tests/browser/config.json

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import * as e2e from "./lib/e2e.mjs";
import * as h from "./lib/harness.mjs";

const config = h.loadConfig();
e2e.skipUnlessReady(config.firefox, "firefox-esr", "ws");

const session = new e2e.BrowserSession(config, "firefox", "Firefox page", async (workspace) => {
  const { openFirefox } = await import("./lib/firefox.mjs");
  const firefox = await openFirefox(config, workspace, config.firefoxXpi);
  for (const name of [config.commandHost, config.eventHost]) {
    assert.ok(fs.existsSync(path.join(firefox.hosts, `${name}.json`)), `${name}.json in ${firefox.hosts}`);
  }
  return firefox;
});

e2e.describeBrowser("Firefox with the extension, the hosts and the bridge", session, () => {
  e2e.firstContact(session, "through its content script", "window");
  e2e.foreignPagesRefused(session);
  e2e.commandsOutliveTheHost(session);
  e2e.closingEndsTheHosts(session);
});
