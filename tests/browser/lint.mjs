// The generated Firefox extension passes web-ext lint with no warning.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { loadConfig, skipUnless } from "./lib/harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const webExt = path.join(here, "node_modules", "web-ext", "bin", "web-ext.js");
skipUnless(fs.existsSync(webExt), `web-ext is not installed: run npm ci in ${here}`);
const config = loadConfig();

const lint = spawnSync(
  process.execPath,
  [webExt, "lint", "--source-dir", config.firefoxExtensionDir, "--warnings-as-errors",
    "--no-config-discovery"],
  { stdio: "inherit" },
);
process.exit(lint.status ?? 1);
