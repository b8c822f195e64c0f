import { describe, expect, it, vi } from "vitest";
import { FakeHost } from "../test/fakeHost";
import { getIdentifier, getVersion, invoke, listen, windowLabel } from "./host";

describe("host bridge module", () => {
  it("resolves replies and rejects with the shell's error text as a string", async () => {
    const host = new FakeHost().on("get_hostname", "pc-1").install();
    await expect(invoke("get_hostname")).resolves.toBe("pc-1");
    await expect(invoke("nope")).rejects.toBe("Command nope not found");
    expect(host.calls[0]).toEqual({ cmd: "get_hostname", args: {} });
  });

  it("rejects with a text when the bridge is missing", async () => {
    await expect(invoke("get_hostname")).rejects.toBe("The desktop host bridge is not available");
  });

  it("delivers events through the shell's dispatch and unlistens once", async () => {
    const host = new FakeHost().install();
    const a = vi.fn();
    const b = vi.fn();
    const endA = await listen("service_running", a);
    await listen("service_running", b);
    host.emit("service_running", true);
    expect(a).toHaveBeenCalledWith(true);
    expect(b).toHaveBeenCalledWith(true);
    endA();
    endA();
    host.emit("service_running", false);
    expect(a).toHaveBeenCalledTimes(1);
    expect(b).toHaveBeenLastCalledWith(false);
    await Promise.resolve();
    expect(host.callsOf("plugin:event|unlisten")).toEqual([
      { cmd: "plugin:event|unlisten", args: { event: "service_running", eventId: 1 } },
    ]);
  });

  it("a refused listen rejects and registers nothing", async () => {
    new FakeHost().fail("plugin:event|listen", "Command plugin:event|listen not allowed by ACL").install();
    await expect(listen("error", () => {})).rejects.toBe(
      "Command plugin:event|listen not allowed by ACL",
    );
    expect(window.__QUILLORY_EVENTS__?.error).toBeUndefined();
  });

  it("answers the shell's informational queries and the window label", async () => {
    new FakeHost("splashscreen")
      .on("plugin:app|version", "0.9.0")
      .on("plugin:app|identifier", "in.quillory.app")
      .install();
    await expect(getVersion()).resolves.toBe("0.9.0");
    await expect(getIdentifier()).resolves.toBe("in.quillory.app");
    expect(windowLabel()).toBe("splashscreen");
  });
});
