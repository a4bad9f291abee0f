// Debian's Chromium, headless, through playwright-core, with the built
// extension loaded into a persistent profile whose NativeMessagingHosts
// the caller has filled.

import { chromium } from "playwright-core";
import { writeChromiumHosts } from "./harness.mjs";

export async function launchChromium(config, profile, env) {
  const extension = config.chromiumExtensionDir;
  return chromium.launchPersistentContext(profile, {
    executablePath: config.chromium,
    headless: true,
    env,
    // Playwright turns extensions off unless one is named here.
    args: [`--load-extension=${extension}`, `--disable-extensions-except=${extension}`,
      "--disable-gpu", "--disable-quic"],
  });
}

// A new tab at the URL; call(method, args) runs window.harness[method].
export async function openChromiumPage(context, url) {
  const page = await context.newPage();
  await page.goto(url);
  return (method, args) => page.evaluate(([m, a]) => window.harness[m](...a), [method, args]);
}

// Chromium on the workspace, its profile holding the host manifests, as a
// browser session drives it (openPage, close).
export async function openChromium(config, workspace) {
  const profile = workspace.dir("profile");
  writeChromiumHosts(config, profile);
  const context = await launchChromium(config, profile, workspace.env());
  return { openPage: (url) => openChromiumPage(context, url), close: () => context.close(), log: "" };
}
