import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { stubFetch } from "../test/fetchStub";
import { freshWorld } from "../test/world";
import { toasts } from "../lib/toast";
import { compareVersions } from "../lib/versions";
import { KEYS, runForcedUpdate, useUpdateStore } from "./update";

const u = () => useUpdateStore.getState();
let host: ReturnType<typeof freshWorld>;

beforeEach(() => {
  vi.useFakeTimers({ now: 1_800_000_000_000 });
  u().stopPeriodicChecks();
  useUpdateStore.setState(useUpdateStore.getInitialState());
  host = freshWorld()
    .on("plugin:app|identifier", "in.quillory.app")
    .on("download_update", "/tmp/quillory/update.msi")
    .on("install_update", null);
  vi.spyOn(toasts, "info").mockImplementation(() => 0);
});
afterEach(() => {
  u().stopPeriodicChecks();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("compareVersions", () => {
  it.each([
    ["v1.2.0", "1.2", 0],
    ["1.2", "1.2.0", 0],
    ["1.10.0", "1.9.9", 1],
    ["1.2.3-beta", "1.2.3", 0],
    ["0.9.0", "0.9.1", -1],
    ["V2", "1.99.99", 1],
    ["x.1", "0.1", 0],
  ])("%s vs %s is %i", (a, b, r) => expect(compareVersions(a, b)).toBe(r));
});

describe("update store", () => {
  it("start: a stored version equal to the running one is dropped; the stored installer path stays", async () => {
    localStorage.setItem(KEYS.LATEST_VERSION, "0.9.0");
    localStorage.setItem(KEYS.MSI_PATH, "/tmp/old.msi");
    await u().initializeState();
    expect(u()).toMatchObject({ status: "idle", latestVersion: null, downloadedMsiPath: "/tmp/old.msi" });
    expect(localStorage.getItem(KEYS.LATEST_VERSION)).toBeNull();
    localStorage.setItem(KEYS.LATEST_VERSION, "1.0.0");
    await u().initializeState();
    expect(u()).toMatchObject({ status: "available", latestVersion: "1.0.0" });
  });

  it("check: newer version stored with its url; equal version is up to date with its message", async () => {
    await u().initializeState();
    const { seen } = stubFetch(
      { status: 200, body: { url: "https://dl/x.msi", version: "1.0.0" } },
      { status: 200, body: { url: "https://dl/y.msi", version: "0.9.0" } },
    );
    await u().checkForUpdates();
    expect(seen[0].url).toMatch(/\/api\/host\/update\?package_id=in.quillory.app$/);
    expect(u()).toMatchObject({ status: "available", latestVersion: "1.0.0" });
    expect(localStorage.getItem(KEYS.DOWNLOAD_URL)).toBe("https://dl/x.msi");
    expect(localStorage.getItem(KEYS.LAST_CHECK)).toBe(String(Date.now()));
    expect(toasts.success).toHaveBeenCalledWith("Update available!", { description: "Version 1.0.0 is ready to download", duration: 5000 });
    await u().checkForUpdates();
    expect(u().status).toBe("up-to-date");
    expect(toasts.success).toHaveBeenLastCalledWith("You're up to date!", { description: "You have the latest version (0.9.0)", duration: 3000 });
  });

  it("a failed check records the text, offers Retry, and writes no check time", async () => {
    await u().initializeState();
    stubFetch({ status: 200, body: { version: "1.0.0" } });
    await u().checkForUpdates();
    expect(u()).toMatchObject({ status: "error", errorMessage: "Invalid update response from server" });
    expect(toasts.error).toHaveBeenCalledWith("Failed to check for updates", expect.objectContaining({ description: "Invalid update response from server", action: expect.objectContaining({ label: "Retry" }) }));
    expect(localStorage.getItem(KEYS.LAST_CHECK)).toBeNull();
  });

  it("download without a stored address, then download and install", async () => {
    await u().initializeState();
    await u().downloadUpdate();
    expect(u()).toMatchObject({ status: "error", errorMessage: "No download URL available. Please check for updates first." });
    await u().installUpdate();
    expect(u().errorMessage).toBe("No downloaded update found. Please download update first.");
    localStorage.setItem(KEYS.DOWNLOAD_URL, "https://dl/x.msi");
    useUpdateStore.setState({ latestVersion: "1.0.0" });
    await u().downloadUpdate();
    expect(host.callsOf("download_update")[0].args).toEqual({ url: "https://dl/x.msi" });
    expect(u()).toMatchObject({ status: "downloaded", downloadedMsiPath: "/tmp/quillory/update.msi" });
    expect(localStorage.getItem(KEYS.MSI_PATH)).toBe("/tmp/quillory/update.msi");
    await u().installUpdate();
    expect(host.callsOf("install_update")[0].args).toEqual({ msiPath: "/tmp/quillory/update.msi" });
    expect(u().status).toBe("installing");
  });

  it("events: progress, completion path, failed install forgets the update", async () => {
    await u().initializeState();
    localStorage.setItem(KEYS.LATEST_VERSION, "1.0.0");
    localStorage.setItem(KEYS.DOWNLOAD_URL, "u");
    host.emit("update-download-progress", 42);
    host.emit("update-download-complete", "/tmp/a.msi");
    expect(u()).toMatchObject({ downloadProgress: 42, downloadedMsiPath: "/tmp/a.msi" });
    host.emit("update-install-failed", null);
    expect(u()).toMatchObject({ status: "idle", latestVersion: null, downloadedMsiPath: null, downloadProgress: 0 });
    expect(localStorage.getItem(KEYS.LATEST_VERSION)).toBeNull();
    expect(toasts.info).toHaveBeenCalledWith("Installation failed", { description: "Please check for updates again", duration: 5000 });
    expect(host.listening("update-download-progress")).toBe(1);
  });

  it("schedule: first check at 30 s, skipped within an hour of the last, then daily", async () => {
    localStorage.setItem(KEYS.LAST_CHECK, String(Date.now() - 10 * 60 * 1000));
    await u().initializeState();
    const { fn } = stubFetch({ status: 200, body: { url: "u", version: "0.9.0" } });
    u().startPeriodicChecks();
    u().startPeriodicChecks();
    await vi.advanceTimersByTimeAsync(31_000);
    expect(fn).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(24 * 60 * 60 * 1000);
    expect(fn).toHaveBeenCalledTimes(1);
    expect(toasts.success).not.toHaveBeenCalled();
    u().stopPeriodicChecks();
    await vi.advanceTimersByTimeAsync(24 * 60 * 60 * 1000);
    expect(fn).toHaveBeenCalledTimes(1);
  });

  it("a fresh start checks at 30 s", async () => {
    await u().initializeState();
    const { fn } = stubFetch({ status: 200, body: { url: "u", version: "0.9.0" } });
    u().startPeriodicChecks();
    await vi.advanceTimersByTimeAsync(29_000);
    expect(fn).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(fn).toHaveBeenCalledTimes(1);
  });
});

describe("forced update", () => {
  it("check, download, install in order", async () => {
    await u().initializeState();
    stubFetch({ status: 200, body: { url: "https://dl/x.msi", version: "1.0.0" } });
    await runForcedUpdate();
    expect(vi.mocked(toasts.info).mock.calls.map((c) => c[0])).toEqual([
      "Checking for updates...",
      "Downloading v1.0.0...",
      "Installing update...",
    ]);
    expect(host.callsOf("install_update")).toHaveLength(1);
  });

  it("no newer version: says so and stops", async () => {
    await u().initializeState();
    stubFetch({ status: 200, body: { url: "u", version: "0.9.0" } });
    await runForcedUpdate();
    expect(vi.mocked(toasts.info).mock.calls.map((c) => c[0])).toEqual(["Checking for updates...", "No updates available"]);
  });

  it("a failed download never installs an older stored installer", async () => {
    localStorage.setItem(KEYS.MSI_PATH, "/tmp/old.msi");
    await u().initializeState();
    host.fail("download_update", "disk full");
    stubFetch({ status: 200, body: { url: "https://dl/x.msi", version: "1.0.0" } });
    await runForcedUpdate();
    expect(host.callsOf("install_update")).toHaveLength(0);
    expect(u()).toMatchObject({ status: "error", errorMessage: "disk full" });
  });

  it("ignored while a download runs", async () => {
    await u().initializeState();
    useUpdateStore.setState({ status: "downloading" });
    await runForcedUpdate();
    expect(toasts.info).not.toHaveBeenCalled();
  });
});
