import { readdirSync } from "node:fs";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startWorld, type World } from "./support/world.ts";

/** Names of the scripts the page has loaded, without their content hashes. */
async function scripts(page: import("playwright-core").Page): Promise<string[]> {
  const paths = await page.evaluate(() => performance.getEntriesByType("resource").map((e) => new URL(e.name).pathname));
  return paths.filter((p) => p.endsWith(".js")).map((p) => p.replace(/^.*\//, "").replace(/-[\w-]{8}\.js$/, ""));
}

describe("windows by path", () => {
  let world: World;
  beforeAll(async () => {
    world = await startWorld();
  });
  afterAll(async () => {
    await world?.close();
  });

  it("the splash page shows the version and follows splash-progress", async () => {
    const shell = await world.newShell();
    const page = await shell.newPage(`${world.url}/splashscreen`);
    await expect.poll(() => page.getByTestId("splash-version").textContent()).toBe("Version 0.9.0");
    await shell.waitFor(() => shell.listeners.size === 1);
    await shell.emit("splash-progress", ["Checking authentication...", 55]);
    await expect.poll(() => page.getByTestId("splash-phase").textContent()).toBe("Checking authentication...");
    expect(await page.getByTestId("splash-progress").evaluate((e) => (e as HTMLElement).style.width)).toBe("55%");
    // The splash route never runs the start-up sequence.
    expect(shell.callsOf("mark_frontend_loaded")).toHaveLength(0);
    // Only the splash's own code was loaded.
    const loaded = await scripts(page);
    expect(loaded).toContain("SplashPage");
    expect(loaded).not.toContain("MainApp");
    expect(loaded).not.toContain("NotificationsWindow");
    await shell.context.close();
  });

  it("the build ships the application icon (a 512 x 512 RGBA PNG) and its fonts as woff2 only", async () => {
    const assets = readdirSync(path.join(process.env.QUILLORY_E2E_DIST!, "assets"));
    expect(assets.filter((f) => f.endsWith(".woff2")).length).toBeGreaterThan(0);
    expect(assets.filter((f) => f.endsWith(".woff"))).toEqual([]);

    const res = await fetch(`${world.url}/app-icon.png`);
    expect(res.status).toBe(200);
    const png = Buffer.from(await res.arrayBuffer());
    expect(png.subarray(1, 4).toString()).toBe("PNG");
    // IHDR: width, height, bit depth 8, colour type 6 (RGBA).
    expect([png.readUInt32BE(16), png.readUInt32BE(20), png[24], png[25]]).toEqual([512, 512, 8, 6]);
  });

  it("the notifications route shows its own window and no start-up", async () => {
    const shell = await world.newShell();
    const page = await shell.newPage(`${world.url}/notifications`);
    await page.getByTestId("notifications-window").waitFor({ state: "attached" });
    expect(shell.callsOf("mark_frontend_loaded")).toHaveLength(0);
    expect(await page.evaluate(() => document.documentElement.classList.contains("dark"))).toBe(true);
    const loaded = await scripts(page);
    expect(loaded).toContain("NotificationsWindow");
    expect(loaded).not.toContain("MainApp");
    expect(loaded).not.toContain("SplashPage");
    await shell.context.close();
  });
});
