// The resource page that tells the user whether the browser extension is
// on. The application calls show(); the button asks it, through the
// "controller" message handler, to open the extension's settings.
"use strict";

const kPlatforms = ["mac", "linux"];

// show(platform) before the state is known, then
// show(platform, enabled, useSettings) once it is.
function show(platform, enabled, useSettings) {
  const body = document.body;
  for (const known of kPlatforms) body.classList.toggle(`platform-${known}`, known === platform);
  body.classList.toggle("use-settings", useSettings === true);
  body.classList.toggle("state-on", enabled === true);
  body.classList.toggle("state-off", enabled === false);
  body.classList.toggle("state-unknown", typeof enabled !== "boolean");
}

function openPreferences() {
  const handler = window.webkit?.messageHandlers?.controller;
  if (handler) handler.postMessage("open-preferences");
}

document.addEventListener("DOMContentLoaded", () => {
  document.body.classList.add("state-unknown");
  document.querySelector("button.open-preferences").addEventListener("click", openPreferences);
});
