import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { freshWorld } from "../../test/world";
import { toasts } from "../../lib/toast";
import { AUTOSTART_INITIALIZED_KEY, useAutostartStore } from "../../stores/autostart";
import { SettingsView } from "./SettingsView";

const tick = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const a = () => useAutostartStore.getState();
let host: ReturnType<typeof freshWorld>;

beforeEach(() => {
  vi.useFakeTimers();
  host = freshWorld().on("is_qtx_installed", true).on("recheck_qtx_installation", false);
});
afterEach(() => vi.useRealTimers());

describe("start at login", () => {
  it.each([null, ""])("first launch (key %j): enables and writes the key", async (stored) => {
    if (stored !== null) localStorage.setItem(AUTOSTART_INITIALIZED_KEY, stored);
    await a().initializeAutostartOnFirstLaunch();
    expect(host.commands()).toEqual(["plugin:autostart|enable"]);
    expect(localStorage.getItem(AUTOSTART_INITIALIZED_KEY)).toBe("true");
    expect(a().autostartEnabled).toBe(true);
  });

  it("later launches only read the setting", async () => {
    localStorage.setItem(AUTOSTART_INITIALIZED_KEY, "true");
    host.on("plugin:autostart|is_enabled", false);
    await a().initializeAutostartOnFirstLaunch();
    expect(host.commands()).toEqual(["plugin:autostart|is_enabled"]);
    expect(a().autostartEnabled).toBe(false);
  });

  it("a failed first enable leaves the key unwritten and records the text", async () => {
    host.fail("plugin:autostart|enable", "Command plugin:autostart|enable not allowed by ACL");
    await a().initializeAutostartOnFirstLaunch();
    expect(localStorage.getItem(AUTOSTART_INITIALIZED_KEY)).toBeNull();
    expect(a()).toMatchObject({
      autostartEnabled: false,
      error: "Failed to initialize autostart: Command plugin:autostart|enable not allowed by ACL",
    });
  });

  it("toggle: success message; a failed disable keeps it on and shows the error once", async () => {
    render(<SettingsView />);
    await tick(0);
    const sw = screen.getByRole("switch", { name: "Start with Windows" });
    expect(sw).toBeChecked();
    fireEvent.click(sw);
    await tick(0);
    expect(toasts.success).toHaveBeenCalledWith("Auto-start disabled.");
    fireEvent.click(sw);
    await tick(0);
    expect(toasts.success).toHaveBeenLastCalledWith(
      "Auto-start enabled. Application will start automatically on system boot.",
    );
    host.fail("plugin:autostart|disable", "io error");
    fireEvent.click(sw);
    await tick(0);
    expect(sw).toBeChecked();
    expect(toasts.success).toHaveBeenCalledTimes(2);
    expect(toasts.error).toHaveBeenCalledWith("Failed to toggle autostart: io error");
    expect(a().error).toBeNull();
  });
});

describe("gamepad drivers", () => {
  it("shows the probe result; Recheck reports the new one", async () => {
    render(<SettingsView />);
    expect(screen.getByRole("button", { name: "Checking..." })).toBeDisabled();
    await tick(0);
    expect(screen.getByRole("button", { name: "Installed" })).toBeDisabled();
    fireEvent.click(screen.getByRole("button", { name: "Recheck" }));
    await tick(0);
    expect(screen.getByRole("button", { name: "Not installed" })).toBeInTheDocument();
    expect(screen.getByText(/reinstall the app to install them/)).toBeInTheDocument();
    expect(toasts.success).toHaveBeenCalledWith("Gamepad drivers are not installed.");
  });

  it("probes once automatically; a recheck during a probe does nothing; a failed first check is Not installed", async () => {
    host.fail("is_qtx_installed", "timeout");
    await a().checkQtxInstallation();
    await a().checkQtxInstallation();
    expect(host.callsOf("is_qtx_installed")).toHaveLength(1);
    expect(a()).toMatchObject({ qtxInstalled: false, error: null });
    useAutostartStore.setState({ qtxChecking: true });
    await expect(a().recheckQtxInstallation()).resolves.toBeNull();
    expect(host.callsOf("recheck_qtx_installation")).toHaveLength(0);
    useAutostartStore.setState({ qtxChecking: false });
    host.fail("recheck_qtx_installation", "probe crashed");
    await expect(a().recheckQtxInstallation()).resolves.toBeNull();
    expect(a()).toMatchObject({ qtxInstalled: false, error: "Failed to recheck gamepad drivers: probe crashed" });
  });
});
