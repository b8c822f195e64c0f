import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { scriptHost } from "./support/hostState.ts";
import { startWorld, type World } from "./support/world.ts";

const session = (id: string, clients: string[], connectionState = "connected") => ({
  id,
  uptimeSeconds: 125,
  connectionState,
  videoState: "running",
  audioState: "running",
  clients: clients.map((c) => ({ id: c, firstName: "Guest", lastName: c, profilePic: null, connectionState: "connected", numGamepads: 1 })),
});

describe("dashboard in Chromium", () => {
  let world: World;
  beforeAll(async () => {
    world = await startWorld();
  });
  afterAll(async () => {
    await world?.close();
  });

  it("follows the snapshot stream: sessions, clients, disconnect", async () => {
    await world.standIn.control({ cmd: "seed", host_token: "ht-dash", quillory_host_token: "qht-dash", name: "Dash PC" });
    const shell = await world.newShell();
    scriptHost(shell, { api: "ht-dash", quillory: "qht-dash" });
    shell
      .on("get_host_status", { connectionState: "connecting", sessions: [], pendingClients: [], events: [] })
      .on("disconnect_client", null);
    const page = await shell.newPage(`${world.url}/`);
    await page.getByTestId("dashboard").waitFor({ timeout: 15_000 });
    await page.getByText("No active sessions").waitFor();
    // The dashboard itself reads the device details, with the quillory credential.
    await expect
      .poll(async () => (await world.standIn.state()).requests.filter((r) => r.path === "/api/host/device").map((r) => r.authorization))
      .toEqual(["Bearer qht-dash"]);

    const snap = (sessions: unknown[]) => ({ connectionState: "connected", sessions, pendingClients: [], events: [] });
    await shell.emit("status-update", snap([session("sess-a", ["c1", "c2"])]));
    await page.getByText("Connected and ready to start sessions").waitFor();
    await expect.poll(() => page.getByTestId("client-row").count()).toBe(2);
    await expect.poll(() => page.getByTestId("uptime").textContent(), { timeout: 5000 }).not.toBe("2:05");

    const row = page.getByTestId("client-row").filter({ hasText: "Guest c2" });
    await row.getByRole("button", { name: "Disconnect client" }).click();
    await row.getByRole("button", { name: "Confirm disconnect" }).click();
    await shell.waitFor((c) => c.some((x) => x.cmd === "disconnect_client"));
    expect(shell.callsOf("disconnect_client")[0].args).toEqual({ sessionId: "sess-a", clientId: "c2" });

    await shell.emit("status-update", snap([session("sess-a", ["c1"]), session("sess-b", [], "ended")]));
    await expect.poll(() => page.getByTestId("session-card").count()).toBe(2);
    await expect.poll(() => page.getByTestId("client-row").count()).toBe(1);
    await page.getByText("Ended").waitFor();
    await shell.context.close();
  });

  it("a device ended on the service is signed out as soon as the dashboard shows", async () => {
    await world.standIn.control({ cmd: "seed", host_token: "ht-end", quillory_host_token: "qht-end", name: "Ended PC" });
    await world.standIn.control({ cmd: "script", path: "device", replies: [401] });
    const shell = await world.newShell();
    const tokens = scriptHost(shell, { api: "ht-end", quillory: "qht-end" });
    shell.on("get_host_status", { connectionState: "connected", sessions: [], pendingClients: [], events: [] });
    const page = await shell.newPage(`${world.url}/`);
    await page.getByText("This device has been ended. Register again to use it.").waitFor({ timeout: 15_000 });
    await page.getByLabel("Workspace slug").waitFor();
    expect(tokens).toEqual({});
    expect(shell.callsOf("stop_service").length).toBeGreaterThan(0);
    await shell.context.close();
  });
});
