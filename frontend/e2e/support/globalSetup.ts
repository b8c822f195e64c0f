import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import path from "node:path";
import { E2E_BACKEND_HOST, E2E_ENROLMENT_HOST, E2E_OUT_DIR } from "./origins.ts";

// One build of the front end with the test origins, shared by every browser test file.
export default function setup() {
  const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
  execFileSync(process.execPath, [path.join(root, "node_modules/vite/bin/vite.js"), "build", "--logLevel", "warn"], {
    cwd: root,
    stdio: "inherit",
    env: {
      ...process.env,
      NODE_ENV: "production",
      VITE_BACKEND_ORIGIN: `https://${E2E_BACKEND_HOST}`,
      VITE_ENROLMENT_ORIGIN: `https://${E2E_ENROLMENT_HOST}`,
      QUILLORY_FRONTEND_OUT_DIR: E2E_OUT_DIR,
    },
  });
}
