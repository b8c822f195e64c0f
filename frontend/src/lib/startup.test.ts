import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { stubFetch } from "../test/fetchStub";
import { freshWorld, splashReports } from "../test/world";
import { toasts } from "./toast";
import { runStartupSequence, StartupRun } from "./startup";
import { useAuthStore } from "../stores/auth";
import { useAutostartStore } from "../stores/autostart";
import { useServiceStore } from "../stores/service";

const HEAD: Array<[string, number]> = [
  ["Initializing...", 15],
  ["Configuring auto-start...", 20],
  ["Setting up service listeners...", 30],
  ["Loading utilities...", 40],
  ["Checking authentication...", 55],
  ["Finalizing...", 70],
  ["Verifying hardware compatibility", 80],
];

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  useAutostartStore.setState(useAutostartStore.getInitialState());
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

async function runToEnd(run = new StartupRun(() => {})) {
  const p = runStartupSequence(run);
  await vi.advanceTimersByTimeAsync(1000);
  await p;
  return run;
}

describe("start-up sequence", () => {
  it("no token: every step, compatibility still checked, no service, enrolment next", async () => {
    const host = freshWorld("");
    await runToEnd();
    expect(splashReports(host)).toEqual([...HEAD, ["Ready!", 100]]);
    expect(host.commands().filter((c) => !c.startsWith("update_splash"))).toEqual([
      "plugin:app|version",
      "plugin:autostart|enable",
      "get_api_token",
      "verify_compatibility",
      "mark_frontend_loaded",
    ]);
    expect(useAuthStore.getState()).toMatchObject({ authenticated: false, uninitialized: false });
    expect(host.listening("error")).toBe(1);
    expect(host.listening("service_running")).toBe(1);
  });

  it("accepted token and compatible hardware: starts the service before Ready", async () => {
    const host = freshWorld("tok");
    stubFetch({ status: 200, body: { user: {}, device: { name: "PC" } } });
    await runToEnd();
    expect(splashReports(host)).toEqual([...HEAD, ["Starting background service...", 90], ["Ready!", 100]]);
    const cmds = host.commands();
    expect(cmds.indexOf("start_service")).toBeLessThan(cmds.indexOf("mark_frontend_loaded"));
  });

  it("refused token: cleared, no service start", async () => {
    const host = freshWorld("tok").on("clear_api_token", null);
    stubFetch({ status: 401 });
    await runToEnd();
    expect(host.callsOf("clear_api_token")).toHaveLength(1);
    expect(host.callsOf("start_service")).toHaveLength(0);
    expect(useAuthStore.getState()).toMatchObject({ authenticated: false, uninitialized: false });
  });

  it("incompatible hardware with a valid token: no start report, advice once", async () => {
    const host = freshWorld("tok").on("verify_compatibility", 1);
    stubFetch({ status: 200, body: {} });
    await runToEnd();
    expect(splashReports(host)).toEqual([...HEAD, ["Ready!", 100]]);
    expect(host.callsOf("start_service")).toHaveLength(0);
    expect(toasts.error).toHaveBeenCalledTimes(1);
    expect(useServiceStore.getState().getServiceStatusText()).toBe("Incompatible");
  });

  it("backend unreachable: error recorded, error phase, toast, hand-over still sent", async () => {
    const host = freshWorld("tok");
    stubFetch(new TypeError("Failed to fetch"));
    const onError = vi.fn();
    await runToEnd(new StartupRun(onError));
    expect(onError).toHaveBeenCalledWith("Failed to fetch");
    expect(splashReports(host)).toEqual([...HEAD.slice(0, 5), ["Error loading application", 0]]);
    expect(toasts.error).toHaveBeenCalledWith("Failed to initialize: Failed to fetch", { duration: 5000 });
    expect(console.error).toHaveBeenCalledWith("Initialization error:", expect.any(TypeError));
    expect(host.callsOf("mark_frontend_loaded")).toHaveLength(1);
    expect(host.callsOf("verify_compatibility")).toHaveLength(0);
  });

  it("a refused event subscription ends the run", async () => {
    const host = freshWorld().fail("plugin:event|listen", "Command plugin:event|listen not allowed by ACL");
    const onError = vi.fn();
    await runToEnd(new StartupRun(onError));
    expect(onError).toHaveBeenCalledWith("Command plugin:event|listen not allowed by ACL");
    expect(splashReports(host)).toEqual([["Error loading application", 0]]);
  });

  it("failed progress reports and autostart are logged and ignored", async () => {
    const host = freshWorld().fail("update_splash_progress", "emit failed");
    useAutostartStore.setState({ initializeAutostartOnFirstLaunch: () => Promise.reject("plug-in gone") });
    await runToEnd();
    expect(console.error).toHaveBeenCalledWith("Failed to update splash progress:", "emit failed");
    expect(console.error).toHaveBeenCalledWith("Failed to initialize autostart:", "plug-in gone");
    expect(host.callsOf("verify_compatibility")).toHaveLength(1);
    expect(host.callsOf("mark_frontend_loaded")).toHaveLength(1);
  });

  it("a torn-down run finishes silently: no start, no error, no hand-over; its abort cancels the token request", async () => {
    const host = freshWorld("tok");
    stubFetch("hang");
    const onError = vi.fn();
    const run = new StartupRun(onError);
    const p = runStartupSequence(run);
    await vi.advanceTimersByTimeAsync(500);
    expect(host.listening("error")).toBe(1);
    run.tearDown();
    await vi.advanceTimersByTimeAsync(1000);
    await p;
    expect(host.listening("error")).toBe(0);
    expect(onError).not.toHaveBeenCalled();
    expect(useAuthStore.getState().uninitialized).toBe(true);
    expect(host.callsOf("mark_frontend_loaded")).toHaveLength(0);
    expect(host.callsOf("start_service")).toHaveLength(0);
    // The rest of the steps still run and report.
    expect(splashReports(host).at(-1)).toEqual(["Ready!", 100]);
  });

  it("host error events become 5 s toasts while the run's subscription stands", async () => {
    const host = freshWorld();
    const run = await runToEnd();
    host.emit("error", "Reconnecting to backend service");
    expect(toasts.error).toHaveBeenCalledWith("Reconnecting to backend service", { duration: 5000 });
    run.tearDown();
    host.emit("error", "Failed to connect to backend service");
    expect(toasts.error).toHaveBeenCalledTimes(1);
  });
});
