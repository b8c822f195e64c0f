import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { stubFetch } from "../test/fetchStub";
import { freshWorld } from "../test/world";
import { toasts } from "../lib/toast";
import { useAuthStore } from "../stores/auth";
import { useEnrolmentStore } from "../stores/enrolment";
import { DeviceView } from "./DeviceView";

const tick = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const DEVICE = {
  device: {
    id: "dev-1",
    name: "Studio PC",
    created_at: "2026-01-02T03:04:05Z",
    vl_device_id: "vl-0123456789abcdef",
    is_connected: true,
    upstream_missing: false,
  },
  workspace: { name: "Acme", slug: "acme-studio" },
};

let host: ReturnType<typeof freshWorld>;
beforeEach(() => {
  vi.useFakeTimers();
  host = freshWorld("tok")
    .on("get_quillory_host_token", "Q")
    .on("clear_api_token", null)
    .on("clear_quillory_host_token", null)
    .on("clear_all_data", null);
  useAuthStore.setState({ authenticated: true, uninitialized: false });
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("device view", () => {
  it("shows the device and signs out only on a second click within 5 s", async () => {
    const { seen } = stubFetch({ status: 200, body: DEVICE });
    render(<DeviceView />);
    await tick(0);
    expect(seen[0].headers.Authorization).toBe("Bearer Q");
    expect(screen.getByText("Studio PC")).toBeInTheDocument();
    expect(screen.getByText("acme-studio")).toBeInTheDocument();
    expect(screen.getByText("Connected")).toBeInTheDocument();
    expect(screen.getByText(/^checked /)).toBeInTheDocument();

    fireEvent.click(screen.getByRole("button", { name: "Sign Out" }));
    expect(screen.getByRole("button", { name: "Click again to confirm" })).toBeInTheDocument();
    await tick(5000);
    expect(screen.getByRole("button", { name: "Sign Out" })).toBeInTheDocument();
    expect(host.callsOf("stop_service")).toHaveLength(0);

    fireEvent.click(screen.getByRole("button", { name: "Sign Out" }));
    await tick(4900);
    fireEvent.click(screen.getByRole("button", { name: "Click again to confirm" }));
    await tick(0);
    expect(host.commands().slice(-3)).toEqual(["stop_service", "clear_api_token", "clear_quillory_host_token"]);
    expect(useAuthStore.getState().authenticated).toBe(false);
  });

  it("a 401 ends the device: credentials cleared, enrolment reset, toast", async () => {
    useEnrolmentStore.setState({ lastSlug: "acme", status: "delivered" });
    stubFetch({ status: 401 });
    render(<DeviceView />);
    await tick(0);
    expect(host.commands()).toEqual(expect.arrayContaining(["stop_service", "clear_all_data"]));
    expect(useEnrolmentStore.getState()).toMatchObject({ status: "idle", lastSlug: null });
    expect(useAuthStore.getState()).toMatchObject({ authenticated: false, uninitialized: false });
    expect(toasts.error).toHaveBeenCalledWith("This device has been ended. Register again to use it.", { duration: 7000 });
  });

  it("a retired device offers re-enrolment, which clears the device state", async () => {
    stubFetch({ status: 200, body: { ...DEVICE, device: { ...DEVICE.device, upstream_missing: true } } });
    render(<DeviceView />);
    await tick(0);
    expect(screen.getByText("This device has been retired")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Re-enrol this device" }));
    fireEvent.click(screen.getByRole("button", { name: "Click again to confirm" }));
    await tick(0);
    expect(host.callsOf("clear_all_data")).toHaveLength(1);
    expect(toasts.error).toHaveBeenCalledWith("This device has been retired. Register again to use it.", { duration: 7000 });
  });

  it.each([
    [{ status: 503 }, "Could not load the device (HTTP 503)."],
    [new TypeError("Failed to fetch"), "Could not reach quillory."],
  ])("load failure %# shows its text; missing values show N/A", async (reply, text) => {
    stubFetch(reply);
    render(<DeviceView />);
    await tick(0);
    expect(screen.getByText(text)).toBeInTheDocument();
    expect(screen.getAllByText("N/A").length).toBeGreaterThan(0);
  });

  it("loads are cached for 30 s unless forced, and skipped without a credential", async () => {
    const { fn } = stubFetch({ status: 200, body: DEVICE });
    const st = useEnrolmentStore.getState();
    await st.fetchDevice();
    await st.fetchDevice();
    vi.advanceTimersByTime(29_000);
    await st.fetchDevice();
    expect(fn).toHaveBeenCalledTimes(1);
    await st.fetchDevice({ force: true });
    vi.advanceTimersByTime(31_000);
    await st.fetchDevice();
    expect(fn).toHaveBeenCalledTimes(3);
    host.on("get_quillory_host_token", "");
    const { forgetCachedTokens } = await import("../lib/tokens");
    forgetCachedTokens();
    await st.fetchDevice({ force: true });
    expect(useEnrolmentStore.getState().deviceError).toBe("No quillory credential on this machine. Register again.");
  });
});
