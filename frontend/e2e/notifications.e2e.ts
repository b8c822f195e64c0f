import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startWorld, type World } from "./support/world.ts";

const snapshot = (clients: string[], pending: Array<{ id: string; expiresAtMs: number }> = []) => ({
  connectionState: "connected",
  sessions: [{ id: "sess-1", clients: clients.map((id) => ({ id, firstName: "Guest", lastName: id, profilePic: null })) }],
  pendingClients: pending.map((p) => ({ ...p, sessionId: "sess-1", firstName: "Pat", lastName: p.id, profilePic: null })),
  events: [],
});

describe("notifications window in Chromium", () => {
  let world: World;
  beforeAll(async () => {
    world = await startWorld();
  });
  afterAll(async () => {
    await world?.close();
  });

  it("shows itself for an approval card, sizes to the stack, accepts, and caps at 10 cards and 600 px", async () => {
    const shell = await world.newShell();
    shell
      .on("get_host_status", snapshot([]))
      .on("show_notifications", null)
      .on("hide_notifications", null)
      .on("resize_notifications", null)
      .on("accept_client", null);
    const page = await shell.newPage(`${world.url}/notifications`);
    await page.setViewportSize({ width: 360, height: 700 });
    await shell.waitFor((c) => c.some((x) => x.cmd === "get_host_status"));
    // Let the initial snapshot land first: the last snapshot to arrive wins.
    await page.waitForTimeout(300);

    await shell.emit("status-update", snapshot([], [{ id: "p1", expiresAtMs: Date.now() + 5000 }]));
    await shell.waitFor((c) => c.some((x) => x.cmd === "resize_notifications"));
    expect(shell.callsOf("show_notifications")).toHaveLength(1);
    const cardHeight = await page
      .locator("[data-sonner-toast]")
      .first()
      .evaluate((e) => e.getBoundingClientRect().height);
    const heights = () => shell.callsOf("resize_notifications").map((c) => c.args.height as number);
    await expect.poll(() => heights().at(-1)).toBe(Math.min(600, Math.max(120, Math.ceil(cardHeight) + 36)));

    // The card is set in the app's font, loaded from its woff2 file.
    const accept = page.getByRole("button", { name: "Accept" });
    expect(await accept.evaluate((e) => getComputedStyle(e).fontFamily)).toMatch(/^"?Space Grotesk/);
    await expect.poll(() => page.evaluate(() => document.fonts.check('14px "Space Grotesk"'))).toBe(true);
    await accept.click();
    await shell.waitFor((c) => c.some((x) => x.cmd === "accept_client" && x.args.clientId === "p1"));

    const eleven = Array.from({ length: 11 }, (_, i) => `c${i}`);
    await shell.emit("status-update", snapshot(eleven, [{ id: "p1", expiresAtMs: Date.now() + 5000 }]));
    await expect.poll(() => heights().at(-1), { timeout: 5000 }).toBe(600);
    expect(await page.locator("[data-sonner-toast][data-visible='true']").count()).toBeLessThanOrEqual(10);

    await shell.emit("status-update", snapshot([]));
    await shell.waitFor((c) => c.some((x) => x.cmd === "hide_notifications"), 10_000);
    expect(shell.callsOf("show_notifications")).toHaveLength(1);
    await shell.context.close();
  });
});
