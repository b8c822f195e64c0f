import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startWorld, type World } from "./support/world.ts";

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
    await shell.context.close();
  });

  it("the notifications route shows its own window and no start-up", async () => {
    const shell = await world.newShell();
    const page = await shell.newPage(`${world.url}/notifications`);
    await page.getByTestId("notifications-window").waitFor({ state: "attached" });
    expect(shell.callsOf("mark_frontend_loaded")).toHaveLength(0);
    expect(await page.evaluate(() => document.documentElement.classList.contains("dark"))).toBe(true);
    await shell.context.close();
  });
});
