import path from "node:path";
import { fileURLToPath } from "node:url";
import type { Browser } from "playwright-core";
import { launchBrowser, FakeShell } from "./browser.ts";
import { EnrolmentStandIn } from "./standIn.ts";
import { startStaticServer } from "./staticServer.ts";
import { E2E_OUT_DIR } from "./origins.ts";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

/**
 * The built front end on a loopback server, the enrolment stand-in and one browser
 * that trusts only the stand-in's CA; `close` ends them all. Each test takes a
 * fresh shell (its own browser context).
 */
export async function startWorld() {
  const server = await startStaticServer(path.join(ROOT, E2E_OUT_DIR));
  let standIn: EnrolmentStandIn | undefined;
  let browser: Browser | undefined;
  const close = async () => {
    await browser?.close();
    await standIn?.stop();
    await server.close();
  };
  try {
    standIn = await EnrolmentStandIn.start();
    browser = await launchBrowser({ hostRules: standIn.hostRules(), trustedSpki: [standIn.spki] });
    const b = browser;
    return {
      url: server.url,
      standIn,
      newShell: () => FakeShell.create(b),
      close,
    };
  } catch (e) {
    await close();
    throw e;
  }
}
export type World = Awaited<ReturnType<typeof startWorld>>;
