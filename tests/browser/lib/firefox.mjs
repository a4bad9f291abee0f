// Firefox ESR through WebDriver BiDi: a fresh profile kept off the network,
// the extension installed for the session, and pages driven through
// script.callFunction.

import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import WebSocket from "ws";
import { installUserHosts } from "./harness.mjs";

// At start Firefox calls online services; they all meet a dead proxy
// (loopback itself is never proxied).
const kPrefs = {
  "network.proxy.type": 1,
  "network.proxy.http": "127.0.0.1",
  "network.proxy.http_port": 9,
  "network.proxy.ssl": "127.0.0.1",
  "network.proxy.ssl_port": 9,
  "services.settings.server": "http://127.0.0.1:9/v1",
  "extensions.update.enabled": false,
  "browser.shell.checkDefaultBrowser": false,
  "datareporting.policy.dataSubmissionEnabled": false,
  "toolkit.telemetry.reportingpolicy.firstRun": false,
  "browser.startup.homepage_override.mstone": "ignore",
  "privacy.reduceTimerPrecision": false,
};

class BiDi {
  constructor(socket) {
    this.socket = socket;
    this.nextId = 0;
    this.pending = new Map();
    socket.on("message", (data) => {
      const message = JSON.parse(data.toString());
      const waiting = this.pending.get(message.id);
      if (!waiting) return;
      this.pending.delete(message.id);
      if (message.type === "error") waiting.reject(new Error(`${message.error}: ${message.message}`));
      else waiting.resolve(message.result);
    });
    socket.on("close", () => {
      for (const { reject } of this.pending.values()) reject(new Error("BiDi connection closed"));
      this.pending.clear();
    });
  }

  send(method, params = {}) {
    const id = ++this.nextId;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.socket.send(JSON.stringify({ id, method, params }));
    });
  }
}

export class Firefox {
  static async launch({ executable, profile, env, boundMs = 60000 }) {
    fs.mkdirSync(profile, { recursive: true });
    fs.writeFileSync(path.join(profile, "user.js"), Object.entries(kPrefs)
      .map(([key, value]) => `user_pref(${JSON.stringify(key)}, ${JSON.stringify(value)});\n`)
      .join(""));
    const child = spawn(executable,
      ["--headless", "--no-remote", "--profile", profile, "--remote-debugging-port", "0"],
      { env, stdio: ["ignore", "ignore", "pipe"] });
    const firefox = new Firefox(child);
    const url = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`Firefox did not offer BiDi:\n${firefox.log}`)),
        boundMs);
      child.stderr.setEncoding("utf8");
      child.stderr.on("data", (text) => {
        firefox.log = (firefox.log + text).slice(-8000);
        const found = /WebDriver BiDi listening on (ws:\/\/\S+)/.exec(firefox.log);
        if (found) {
          clearTimeout(timer);
          resolve(found[1]);
        }
      });
      child.on("exit", () => reject(new Error(`Firefox ended at start:\n${firefox.log}`)));
    });
    const socket = new WebSocket(`${url}/session`);
    await new Promise((resolve, reject) => {
      socket.once("open", resolve);
      socket.once("error", reject);
    });
    firefox.bidi = new BiDi(socket);
    await firefox.bidi.send("session.new", { capabilities: {} });
    return firefox;
  }

  constructor(child) {
    this.child = child;
    this.log = "";
    this.exited = new Promise((resolve) => child.on("exit", resolve));
  }

  // A folder, or a packed .xpi.
  installExtension(location) {
    const type = location.endsWith(".xpi") ? "archivePath" : "path";
    return this.bidi.send("webExtension.install", { extensionData: { type, path: location } });
  }

  // A new tab at the URL; call(method, args) runs window.harness[method].
  async openPage(url) {
    const { context } = await this.bidi.send("browsingContext.create", { type: "tab" });
    await this.bidi.send("browsingContext.navigate", { context, url, wait: "complete" });
    return async (method, args) => {
      const result = await this.bidi.send("script.callFunction", {
        functionDeclaration:
          "async (m, a) => JSON.stringify(await window.harness[m](...JSON.parse(a)) ?? null)",
        arguments: [{ type: "string", value: method }, { type: "string", value: JSON.stringify(args) }],
        target: { context },
        awaitPromise: true,
      });
      if (result.type === "exception") throw new Error(result.exceptionDetails.text);
      return JSON.parse(result.result.value);
    };
  }

  async close(boundMs = 20000) {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.bidi?.send("browser.close").catch(() => {});
      const timer = setTimeout(() => this.child.kill("SIGKILL"), boundMs);
      await this.exited;
      clearTimeout(timer);
    }
    this.bidi?.socket.close();
  }
}

// Firefox on the workspace with the extension (a folder or a packed .xpi),
// its hosts through the per-user manifests in a HOME of the workspace's;
// `hosts` is the folder that holds them.
export async function openFirefox(config, workspace, extension) {
  const home = workspace.dir("home");
  const hosts = installUserHosts(config, home);
  const firefox = await Firefox.launch({
    executable: config.firefox,
    profile: workspace.dir("profile"),
    env: workspace.env({ HOME: home, XDG_CONFIG_HOME: path.join(home, ".config") }),
  });
  firefox.hosts = hosts;
  try {
    await firefox.installExtension(extension);
  } catch (error) {
    await firefox.close();
    throw error;
  }
  return firefox;
}
