// Debian's Chromium, headless, through playwright-core, with the built
// extension loaded into a persistent profile whose NativeMessagingHosts
// the caller has filled.

import { chromium } from "playwright-core";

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
