import { beforeEach, describe, expect, it, vi } from "vitest";
import { FakeHost } from "../test/fakeHost";
import { toasts } from "../lib/toast";
import { useServiceStore } from "./service";

const ADVICE = "Hardware is not compatible. Please update Nvidia drivers.";

beforeEach(() => {
  useServiceStore.setState(useServiceStore.getInitialState());
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(toasts, "error").mockImplementation(() => 0);
});

const s = () => useServiceStore.getState();

describe("useServiceStore", () => {
  it("a reply of 0 is compatible, no advice", async () => {
    new FakeHost().on("verify_compatibility", 0).install();
    const p = s().checkCompatibility();
    expect(s().compatibilityStatus).toBe("checking");
    expect(s().getServiceStatusText()).toBe("Checking...");
    await p;
    expect(s()).toMatchObject({ compatibilityStatus: "compatible", compatibilityError: null });
    expect(toasts.error).not.toHaveBeenCalled();
  });

  it.each([
    [{ reply: 3 }, "Verification failed with exit code 3"],
    [{ fail: "exited with code 1" }, "exited with code 1"],
  ])("%j is incompatible with %j and advice once per check", async (how, text) => {
    const host = new FakeHost();
    if ("reply" in how) host.on("verify_compatibility", how.reply);
    else host.fail("verify_compatibility", how.fail!);
    host.install();
    useServiceStore.setState({ serviceStatus: "running" });
    await s().checkCompatibility();
    expect(s()).toMatchObject({ compatibilityStatus: "incompatible", compatibilityError: text });
    expect(s().getServiceStatusText()).toBe("Incompatible");
    expect(toasts.error).toHaveBeenCalledTimes(1);
    expect(toasts.error).toHaveBeenCalledWith(ADVICE, { duration: 10000 });
    await s().checkCompatibility();
    expect(toasts.error).toHaveBeenCalledTimes(2);
  });

  it("start: success changes nothing, failure records error", async () => {
    const host = new FakeHost().on("start_service", true).install();
    await s().startService();
    expect(s().serviceStatus).toBe("unknown");
    expect(s().getServiceStatusText()).toBe("Disconnected");
    host.fail("start_service", "config.yaml missing");
    await s().startService();
    expect(s()).toMatchObject({ serviceStatus: "error", serviceError: "config.yaml missing" });
    expect(console.error).toHaveBeenCalledWith("Failed to start service:", "config.yaml missing");
    expect(s().getServiceStatusText()).toBe("Error");
  });

  it("stop failure keeps the status and only records the error", async () => {
    new FakeHost().fail("stop_service", "x").install();
    useServiceStore.setState({ serviceStatus: "running" });
    await s().stopService();
    expect(s()).toMatchObject({ serviceStatus: "running", serviceError: "x" });
    expect(console.error).toHaveBeenCalledWith("Failed to stop service:", "x");
  });

  it("status query sets running / stopped / error", async () => {
    const host = new FakeHost().on("service_status", true).install();
    await s().checkServiceStatus();
    expect(s().serviceStatus).toBe("running");
    host.on("service_status", false);
    await s().checkServiceStatus();
    expect(s().serviceStatus).toBe("stopped");
    host.fail("service_status", "gone");
    await s().checkServiceStatus();
    expect(s()).toMatchObject({ serviceStatus: "error", serviceError: "gone" });
    expect(console.error).toHaveBeenCalledWith("Failed to check service status:", "gone");
  });

  it("repeated and overlapping set-ups leave exactly one subscription that follows events", async () => {
    const host = new FakeHost().install();
    await s().setupEventListeners();
    await Promise.all([s().setupEventListeners(), s().setupEventListeners()]);
    await s().setupEventListeners();
    await Promise.resolve();
    expect(host.listening("service_running")).toBe(1);
    expect(Object.keys(window.__QUILLORY_EVENTS__!.service_running)).toHaveLength(1);
    useServiceStore.setState({ serviceStatus: "error" });
    host.emit("service_running", true);
    expect(s().getServiceStatus()).toBe("running");
    host.emit("service_running", false);
    expect(s().getServiceStatus()).toBe("stopped");
    s().cleanupEventListeners();
    await Promise.resolve();
    expect(host.listening("service_running")).toBe(0);
  });

  it("a refused subscription reaches the caller", async () => {
    new FakeHost().fail("plugin:event|listen", "Command plugin:event|listen not allowed by ACL").install();
    await expect(s().setupEventListeners()).rejects.toBe("Command plugin:event|listen not allowed by ACL");
  });
});
