import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { FakeShell } from "./support/browser.ts";
import { scriptHost } from "./support/hostState.ts";
import { startWorld, type World } from "./support/world.ts";

describe("enrolment against the stand-in", () => {
  let world: World;
  let shell: FakeShell | undefined;
  beforeAll(async () => {
    world = await startWorld();
  });
  afterEach(async () => {
    await shell?.context.close();
    shell = undefined;
    await world.standIn.control({ cmd: "auth", mode: "normal" });
  });
  afterAll(async () => {
    await world?.close();
  });

  const newest = async () => (await world.standIn.state()).registrations.at(-1)!;

  it("enrols end to end: code cells, copy, approval, both tokens stored, dashboard", async () => {
    shell = await world.newShell();
    const tokens = scriptHost(shell);
    const page = await shell.newPage(`${world.url}/`);
    await shell.waitFor((c) => c.some((x) => x.cmd === "mark_frontend_loaded"));
    await page.getByLabel("Workspace slug").fill("acme-studio");
    await expect.poll(() => page.getByLabel("Device name").inputValue()).toBe("studio-pc");
    await page.getByRole("button", { name: "Register this device" }).click();

    await page.getByRole("group", { name: "Device code" }).waitFor();
    const reg = await newest();
    expect(reg).toMatchObject({ workspace_slug: "acme-studio", name: "studio-pc", state: "pending" });
    const cells = await page.getByLabel(/Device code character/).evaluateAll((els) =>
      els.map((e) => (e as HTMLInputElement).value).join(""),
    );
    expect(cells).toBe(reg.code.toUpperCase());
    await expect.poll(() => page.getByTestId("approval-countdown").textContent()).toMatch(/^Approval window closes in 1[45]:\d\d$/);

    await page.getByRole("button", { name: "Copy code" }).click();
    await page.getByText("Code copied to clipboard").waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(reg.code);

    await world.standIn.control({ cmd: "approve", id: reg.id });
    await page.getByTestId("dashboard").waitFor({ timeout: 15_000 });
    await page.getByText("Device approved! Redirecting to dashboard...").waitFor();
    const done = await newest();
    expect(shell.callsOf("store_api_token").map((c) => c.args)).toEqual([{ token: done.host_token }]);
    expect(shell.callsOf("store_quillory_host_token").map((c) => c.args)).toEqual([{ token: done.quillory_host_token }]);
    expect(tokens).toEqual({ api: done.host_token, quillory: done.quillory_host_token });
    expect(shell.callsOf("start_service")).toHaveLength(1);
    // The device view reads the details with the quillory credential.
    await page.getByRole("button", { name: "Device" }).click();
    await page.getByText("acme-studio").waitFor();
    const seen = (await world.standIn.state()).requests;
    expect(seen.filter((r) => r.path === "/api/host/device").at(-1)?.authorization).toBe(`Bearer ${done.quillory_host_token}`);
    expect(seen.filter((r) => r.method !== "OPTIONS").every((r) => r.origin === world.url)).toBe(true);

    // Sign out: two clicks, then both entries are gone and the form is back.
    await page.getByRole("button", { name: "Sign Out" }).click();
    await page.getByRole("button", { name: "Click again to confirm" }).click();
    await page.getByLabel("Workspace slug").waitFor();
    expect(tokens).toEqual({});
  });

  it("an expired registration stops; Try again registers anew with the same slug and name", async () => {
    shell = await world.newShell();
    scriptHost(shell);
    const page = await shell.newPage(`${world.url}/`);
    await page.getByLabel("Workspace slug").fill("night-shift");
    await page.getByRole("button", { name: "Register this device" }).click();
    await page.getByRole("group", { name: "Device code" }).waitFor();
    const first = await newest();
    await world.standIn.control({ cmd: "expire", id: first.id });
    await page.getByText("Enrolment stopped").waitFor({ timeout: 10_000 });
    await page.getByText("Nobody approved this machine in time. The approval window is 15 minutes.").waitFor();
    await page.getByRole("button", { name: "Try again" }).click();
    await page.getByRole("group", { name: "Device code" }).waitFor();
    const second = await newest();
    expect(second.id).not.toBe(first.id);
    expect([second.workspace_slug, second.name]).toEqual([first.workspace_slug, first.name]);
  });

  it("a token refused at start is cleared and the enrolment page shows", async () => {
    shell = await world.newShell();
    const tokens = scriptHost(shell, { api: "stale-token", quillory: "q-old" });
    const page = await shell.newPage(`${world.url}/`);
    await page.getByLabel("Workspace slug").waitFor();
    await shell.waitFor((c) => c.some((x) => x.cmd === "mark_frontend_loaded"));
    expect(shell.callsOf("clear_api_token")).toHaveLength(1);
    expect(tokens).toEqual({ quillory: "q-old" });
    expect(shell.callsOf("start_service")).toHaveLength(0);
    expect(shell.callsOf("mark_frontend_loaded")).toHaveLength(1);
  });

  it("backend unreachable at start: error state with countdown, then the retry reaches the dashboard", async () => {
    await world.standIn.control({ cmd: "seed", host_token: "ht-seed", quillory_host_token: "qht-seed", name: "Seeded PC" });
    await world.standIn.control({ cmd: "auth", mode: "drop" });
    shell = await world.newShell();
    scriptHost(shell, { api: "ht-seed", quillory: "qht-seed" });
    const page = await shell.newPage(`${world.url}/`);
    await page.getByText("Initialization Failed").waitFor();
    await expect.poll(() => page.getByTestId("retry-countdown").textContent()).toMatch(/^Retrying in (10|9|8) seconds...$/);
    expect(shell.callsOf("update_splash_progress").at(-1)?.args).toEqual({ phase: "Error loading application", progress: 0 });
    expect(shell.callsOf("mark_frontend_loaded")).toHaveLength(1);
    expect(shell.callsOf("clear_api_token")).toHaveLength(0);

    await world.standIn.control({ cmd: "auth", mode: "normal" });
    await page.getByTestId("dashboard").waitFor({ timeout: 20_000 });
    await shell.waitFor((c) => c.filter((x) => x.cmd === "mark_frontend_loaded").length === 2);
    expect(shell.callsOf("start_service")).toHaveLength(1);
    await page.getByText("Seeded PC").first().waitFor();
  });
});
