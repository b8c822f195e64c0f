import path from "node:path";
import { fileURLToPath } from "node:url";
import type { Browser } from "playwright-core";
import { launchBrowser, FakeShell, type LaunchOptions } from "./browser.ts";
import { startStaticServer } from "./staticServer.ts";
import { E2E_OUT_DIR } from "./origins.ts";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

/** The built front end on a loopback server, a browser and a scripted shell; `close` ends them all. */
export async function startWorld(opts: LaunchOptions = {}) {
  const server = await startStaticServer(path.join(ROOT, E2E_OUT_DIR));
  let browser: Browser | undefined;
  try {
    browser = await launchBrowser(opts);
    const shell = await FakeShell.create(browser);
    return {
      url: server.url,
      browser,
      shell,
      async close() {
        await browser?.close();
        await server.close();
      },
    };
  } catch (e) {
    await browser?.close();
    await server.close();
    throw e;
  }
}
