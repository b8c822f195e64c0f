import type { Browser } from "playwright-core";
import { launchBrowser, FakeShell } from "./browser.ts";
import { EnrolmentStandIn } from "./standIn.ts";
import { startStaticServer } from "./staticServer.ts";

/**
 * The built front end on a loopback server, the enrolment stand-in and one browser
 * that trusts only the stand-in's CA; `close` ends them all. Each test takes a
 * fresh shell (its own browser context).
 */
export async function startWorld() {
  const dist = process.env.QUILLORY_E2E_DIST;
  if (!dist) throw new Error("QUILLORY_E2E_DIST is not set: run through vitest.e2e.config.ts");
  const server = await startStaticServer(dist);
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
