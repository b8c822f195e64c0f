import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { startWorld } from "./support/world.ts";

describe("windows by path", () => {
  let world: Awaited<ReturnType<typeof startWorld>>;
  beforeEach(async () => {
    world = await startWorld();
  });
  afterEach(async () => {
    await world?.close();
  });

  it("the splash page shows the version and follows splash-progress", async () => {
    const page = await world.shell.newPage(`${world.url}/splashscreen`);
    await expect.poll(() => page.getByTestId("splash-version").textContent()).toBe("Version 0.9.0");
    await world.shell.waitFor(() => world.shell.listeners.size === 1);
    await world.shell.emit("splash-progress", ["Checking authentication...", 55]);
    await expect.poll(() => page.getByTestId("splash-phase").textContent()).toBe("Checking authentication...");
    expect(await page.getByTestId("splash-progress").evaluate((e) => (e as HTMLElement).style.width)).toBe("55%");
    // The splash route never runs the start-up sequence.
    expect(world.shell.callsOf("mark_frontend_loaded")).toHaveLength(0);
  });

  it("the notifications route shows its own window and no start-up", async () => {
    const page = await world.shell.newPage(`${world.url}/notifications`);
    await page.getByTestId("notifications-window").waitFor({ state: "attached" });
    expect(world.shell.callsOf("mark_frontend_loaded")).toHaveLength(0);
    expect(await page.evaluate(() => document.documentElement.classList.contains("dark"))).toBe(true);
  });
});
