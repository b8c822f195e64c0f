import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { fileURLToPath } from "node:url";
import path from "node:path";
import { E2E_BACKEND_HOST, E2E_ENROLMENT_HOST } from "./origins.ts";

// One build of the front end with the test origins, shared by every browser test
// file of this run; a folder of its own so parallel runs never share one.
export default function setup() {
  const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
  const out = mkdtempSync(path.join(tmpdir(), "quillory-e2e-dist-"));
  // The output folder is private, so Vite's one-build-per-project lock can be bypassed.
  const vite = [path.join(root, "node_modules/vite/bin/vite.js"), "build", "--logLevel", "warn", "--bypass-lock"];
  try {
    execFileSync(process.execPath, vite, {
      cwd: root,
      stdio: "inherit",
      env: {
        ...process.env,
        NODE_ENV: "production",
        VITE_BACKEND_ORIGIN: `https://${E2E_BACKEND_HOST}`,
        VITE_ENROLMENT_ORIGIN: `https://${E2E_ENROLMENT_HOST}`,
        QUILLORY_FRONTEND_OUT_DIR: out,
      },
    });
  } catch (e) {
    rmSync(out, { recursive: true, force: true });
    throw e;
  }
  // Read by the test workers, which start after this set-up.
  process.env.QUILLORY_E2E_DIST = out;
  return () => rmSync(out, { recursive: true, force: true });
}
