import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { stubFetch } from "../../test/fetchStub";
import { freshWorld } from "../../test/world";
import { forgetCachedTokens } from "../../lib/tokens";
import { toasts } from "../../lib/toast";
import { useAuthStore } from "../../stores/auth";
import { useEnrolmentStore } from "../../stores/enrolment";
import { useHostStatusStore, type HostStateSnapshot } from "../../stores/hostStatus";
import { Dashboard } from "../Dashboard";
import { connectionBadge, formatUptime } from "./format";

const tick = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

const SNAP: HostStateSnapshot = {
  connectionState: "connected",
  sessions: [
    {
      id: "live",
      uptimeSeconds: 65,
      connectionState: "connected",
      videoState: "running",
      audioState: "stopped",
      clients: [{ id: "c1", firstName: "Ann", lastName: "Lee", profilePic: null, connectionState: "connected", numGamepads: 2 }],
    },
    { id: "over", uptimeSeconds: 3725, connectionState: "ended", videoState: "stopped", audioState: "stopped", clients: [] },
  ],
  pendingClients: [],
  events: Array.from({ length: 50 }, (_, i) => ({ timestampMs: 1_700_000_000_000 - i * 1000, kind: "client_joined", message: `event ${i}` })),
};

let host: ReturnType<typeof freshWorld>;
beforeEach(() => {
  vi.useFakeTimers();
  useHostStatusStore.setState(useHostStatusStore.getInitialState());
  host = freshWorld().on("service_status", true).on("get_host_status", SNAP).on("get_quillory_host_token", "");
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("dashboard formats", () => {
  it.each([
    [0, "0:00"],
    [65, "1:05"],
    [3599, "59:59"],
    [3725, "1:02:05"],
    [-3, "0:00"],
  ])("uptime %i reads %s", (s, text) => expect(formatUptime(s)).toBe(text));

  it("badge labels and styles", () => {
    expect(connectionBadge("connected")).toEqual({ label: "Connected", variant: "default" });
    expect(connectionBadge("failed")).toEqual({ label: "Failed", variant: "destructive" });
    expect(connectionBadge("ended")).toEqual({ label: "Ended", variant: "outline" });
    expect(connectionBadge("weird")).toEqual({ label: "", variant: "outline" });
  });
});

describe("status view", () => {
  it("no snapshot: disconnected texts, no sessions, no events", async () => {
    host.fail("get_host_status", "Service not running");
    render(<Dashboard />);
    await tick(0);
    expect(screen.getByText("Not connected to the backend service.")).toBeInTheDocument();
    expect(screen.getByText("No active sessions")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: /Recent events/ }));
    expect(screen.getByText("No events yet.")).toBeInTheDocument();
    expect(screen.getByTestId("device-header")).toHaveTextContent(/^#$/);
  });

  it("active sessions count up once a second, ended ones keep their uptime; log shows 10 of 50", async () => {
    render(<Dashboard />);
    await tick(0);
    expect(screen.getByText("Connected and ready to start sessions")).toBeInTheDocument();
    const uptimes = () => screen.getAllByTestId("uptime").map((e) => e.textContent);
    expect(uptimes()).toEqual(["1:05", "1:02:05"]);
    await tick(3000);
    expect(uptimes()).toEqual(["1:08", "1:02:05"]);
    act(() => host.emit("status-update", { ...SNAP, sessions: [{ ...SNAP.sessions[0], uptimeSeconds: 70 }] }));
    expect(uptimes()).toEqual(["1:10"]);
    const toggle = screen.getByRole("button", { name: /Recent events/ });
    expect(toggle).toHaveAttribute("aria-expanded", "false");
    fireEvent.click(toggle);
    expect(toggle).toHaveAttribute("aria-expanded", "true");
    expect(screen.getAllByTestId("event-row")).toHaveLength(10);
    expect(screen.getByText("Showing 10 of 50 recent events")).toBeInTheDocument();
  });

  it("disconnect needs a second press within 3 s; a failure shows a toast", async () => {
    host.fail("disconnect_client", "Service not running");
    render(<Dashboard />);
    await tick(0);
    const row = screen.getByTestId("client-row");
    fireEvent.click(within(row).getByRole("button", { name: "Disconnect client" }));
    await tick(3100);
    fireEvent.click(within(row).getByRole("button", { name: "Disconnect client" }));
    expect(host.callsOf("disconnect_client")).toHaveLength(0);
    await tick(2000);
    fireEvent.click(within(row).getByRole("button", { name: "Confirm disconnect" }));
    await tick(0);
    expect(host.callsOf("disconnect_client")[0].args).toEqual({ sessionId: "live", clientId: "c1" });
    expect(toasts.error).toHaveBeenCalledWith("Failed to disconnect Ann Lee", { duration: 4000 });
    expect(within(row).getByRole("button", { name: "Disconnect client" })).toBeInTheDocument();
  });

  it("service control: status text follows events; stop waits for the status to change", async () => {
    render(<Dashboard />);
    await tick(0);
    expect(screen.getByTestId("service-status")).toHaveTextContent("Running");
    fireEvent.click(screen.getByRole("button", { name: "Stop service" }));
    await tick(0);
    expect(host.callsOf("stop_service")).toHaveLength(1);
    expect(screen.getByRole("button", { name: "Stop service" })).toBeDisabled();
    act(() => host.emit("service_running", false));
    expect(screen.getByTestId("service-status")).toHaveTextContent("Disconnected");
    expect(screen.getByRole("button", { name: "Start service" })).toBeEnabled();
  });

  it("navigation switches views; About shows the version", async () => {
    render(<Dashboard />);
    await tick(0);
    fireEvent.click(screen.getByRole("button", { name: "About" }));
    await tick(500);
    expect(screen.getByText("0.9.0")).toBeInTheDocument();
    expect(screen.getByText("production")).toBeInTheDocument();
  });
});

describe("device details on the dashboard", () => {
  const DEVICE = { device: { id: "dev-1", name: "Studio PC", created_at: "2026-01-02T03:04:05Z" }, workspace: { name: "Acme", slug: "acme" } };
  beforeEach(() => {
    forgetCachedTokens();
    host.on("get_quillory_host_token", "Q").on("clear_all_data", null);
    useAuthStore.setState({ authenticated: true, uninitialized: false, device: { id: "auth-1", name: "From token check" } as never });
  });

  it("loads them without opening Device: the header shows them, Device within 30 s sends no second request", async () => {
    const { seen } = stubFetch({ status: 200, body: DEVICE });
    render(<Dashboard />);
    await tick(0);
    expect(seen.map((r) => [r.method, new URL(r.url).pathname, r.headers.Authorization])).toEqual([["GET", "/api/host/device", "Bearer Q"]]);
    expect(within(screen.getByTestId("device-header")).getByText("Studio PC")).toBeInTheDocument();
    expect(within(screen.getByTestId("device-header")).getByText("#dev-1")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Device" }));
    await tick(500);
    expect(screen.getByText("acme")).toBeInTheDocument();
    expect(seen).toHaveLength(1);
  });

  it("an ended device (401) is signed out and a retired one is flagged, both without opening Device", async () => {
    stubFetch({ status: 401 });
    const first = render(<Dashboard />);
    await tick(0);
    expect(useAuthStore.getState().authenticated).toBe(false);
    expect(host.callsOf("clear_all_data")).toHaveLength(1);
    expect(toasts.error).toHaveBeenCalledWith("This device has been ended. Register again to use it.", { duration: 7000 });
    first.unmount();

    stubFetch({ status: 200, body: { ...DEVICE, device: { ...DEVICE.device, upstream_missing: true } } });
    render(<Dashboard />);
    await tick(0);
    expect(useEnrolmentStore.getState().device?.upstream_missing).toBe(true);
  });
});
