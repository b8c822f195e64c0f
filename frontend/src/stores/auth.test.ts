import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeHost } from "../test/fakeHost";
import { stubFetch } from "../test/fetchStub";
import { forgetCachedTokens } from "../lib/tokens";
import { useAuthStore } from "./auth";
import { useServiceStore } from "./service";

beforeEach(() => {
  forgetCachedTokens();
  useAuthStore.setState(useAuthStore.getInitialState());
  useServiceStore.setState(useServiceStore.getInitialState());
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.unstubAllGlobals());

const a = () => useAuthStore.getState();
const NO_ENTRY = "No matching entry found in secure storage";

describe("checkAuth", () => {
  it("no token: decided, not authenticated, no request", async () => {
    new FakeHost().on("get_api_token", "").install();
    const { fn } = stubFetch({ status: 200, body: {} });
    await a().checkAuth();
    expect(a()).toMatchObject({ authenticated: false, uninitialized: false });
    expect(fn).not.toHaveBeenCalled();
  });

  it("accepted: authenticated with user and device", async () => {
    new FakeHost().on("get_api_token", "tok").install();
    stubFetch({ status: 200, body: { user: { id: "u1" }, device: { name: "PC", id: "d1" } } });
    await a().checkAuth();
    expect(a()).toMatchObject({
      authenticated: true,
      uninitialized: false,
      user: { id: "u1" },
      device: { name: "PC", id: "d1" },
    });
  });

  it.each([401, 403])("refused with %i: API token cleared, quillory token untouched", async (status) => {
    const host = new FakeHost().on("get_api_token", "tok").on("clear_api_token", null).install();
    stubFetch({ status });
    await a().checkAuth();
    expect(a()).toMatchObject({ authenticated: false, uninitialized: false });
    expect(host.commands()).toEqual(["get_api_token", "clear_api_token"]);
  });

  it.each([500, 404, 502])("status %i keeps the token and passes the failure on", async (status) => {
    const host = new FakeHost().on("get_api_token", "tok").install();
    stubFetch({ status });
    await expect(a().checkAuth()).rejects.toMatchObject({ statusCode: status });
    expect(a().uninitialized).toBe(true);
    expect(host.callsOf("clear_api_token")).toHaveLength(0);
    expect(console.error).toHaveBeenCalledWith("Failed to check auth:", expect.anything());
  });

  it("an aborted check decides nothing and clears nothing", async () => {
    const host = new FakeHost().on("get_api_token", "tok").install();
    stubFetch("hang");
    const ctl = new AbortController();
    const p = a().checkAuth(ctl.signal);
    await vi.waitFor(() => expect(fetch).toHaveBeenCalled());
    ctl.abort();
    await expect(p).resolves.toBeUndefined();
    expect(a()).toMatchObject({ uninitialized: true, authenticated: false });
    expect(host.callsOf("clear_api_token")).toHaveLength(0);
  });

  it("a failed clear of a refused token fails the check", async () => {
    new FakeHost().on("get_api_token", "tok").fail("clear_api_token", "Platform secure storage failure: x").install();
    stubFetch({ status: 401 });
    await expect(a().checkAuth()).rejects.toThrow("Failed to clear token: Platform secure storage failure: x");
    expect(a().uninitialized).toBe(true);
  });
});

describe("logout", () => {
  const signedIn = () => useAuthStore.setState({ authenticated: true, uninitialized: false, user: {}, device: {} });

  it("stops the service, clears both tokens in order, signs out", async () => {
    const host = new FakeHost()
      .on("stop_service", null)
      .on("clear_api_token", null)
      .on("clear_quillory_host_token", null)
      .install();
    signedIn();
    await a().logout();
    expect(host.commands()).toEqual(["stop_service", "clear_api_token", "clear_quillory_host_token"]);
    expect(a()).toMatchObject({ authenticated: false, uninitialized: false, user: null, device: null });
  });

  it.each([
    ["api", "clear_api_token"],
    ["quillory", "clear_quillory_host_token"],
  ])("an already missing %s entry counts as cleared", async (_w, cmd) => {
    new FakeHost()
      .on("stop_service", null)
      .on("clear_api_token", null)
      .on("clear_quillory_host_token", null)
      .fail(cmd, NO_ENTRY)
      .install();
    signedIn();
    await a().logout();
    expect(a().authenticated).toBe(false);
  });

  it("another clear failure keeps the device signed in and stops there", async () => {
    const host = new FakeHost()
      .fail("stop_service", "not running")
      .fail("clear_api_token", "Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION")
      .on("clear_quillory_host_token", null)
      .install();
    signedIn();
    await a().logout();
    expect(a().authenticated).toBe(true);
    expect(host.callsOf("clear_quillory_host_token")).toHaveLength(0);
    expect(console.error).toHaveBeenCalledWith("Failed to logout:", expect.any(Error));
  });
});
