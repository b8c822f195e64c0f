import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { scriptHost } from "./support/hostState.ts";
import { startWorld, type World } from "./support/world.ts";

describe("update flow in Chromium", () => {
  let world: World;
  beforeAll(async () => {
    world = await startWorld();
  });
  afterAll(async () => {
    await world?.close();
  });

  it("from Check Now to Update available to Ready to Install", async () => {
    await world.standIn.control({ cmd: "seed", host_token: "ht-upd", quillory_host_token: "qht-upd" });
    await world.standIn.control({ cmd: "update", version: "1.0.0", url: "https://downloads.example/quillory-1.0.0.msi" });
    const shell = await world.newShell();
    scriptHost(shell, { api: "ht-upd", quillory: "qht-upd" });
    shell.on("get_host_status", { connectionState: "connected", sessions: [], pendingClients: [], events: [] });
    let page = undefined as unknown as Awaited<ReturnType<typeof shell.newPage>>;
    shell.on("download_update", async (args: Record<string, unknown>) => {
      expect(args).toEqual({ url: "https://downloads.example/quillory-1.0.0.msi" });
      await shell.emit("update-download-progress", 60);
      await page.getByTestId("download-percent").filter({ hasText: "60%" }).waitFor();
      return "/tmp/quillory-updates/quillory-1.0.0.msi";
    });
    page = await shell.newPage(`${world.url}/`);
    await page.getByTestId("dashboard").waitFor({ timeout: 15_000 });
    await page.getByRole("button", { name: "About" }).click();
    await page.getByRole("button", { name: "Check Now" }).click();
    await page.getByText("Update Available", { exact: true }).waitFor();
    await page.getByText("New version 1.0.0 is available").waitFor();
    await page.getByTestId("update-badge").filter({ hasText: "Update available" }).waitFor();
    const seen = (await world.standIn.state()).requests.filter((r) => r.path === "/api/host/update");
    expect(seen).toHaveLength(1);

    await page.getByRole("button", { name: "Download" }).click();
    await page.getByText("Ready to Install", { exact: true }).waitFor();
    await page.getByText("Version 1.0.0 has been downloaded").waitFor();
    await page.getByTestId("update-badge").filter({ hasText: "Ready to install" }).waitFor();
    expect(await page.evaluate(() => localStorage.getItem("vexaloft-update-msi-path"))).toBe(
      "/tmp/quillory-updates/quillory-1.0.0.msi",
    );
    await shell.context.close();
  });
});
