import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { freshWorld } from "../../test/world";
import { toasts } from "../../lib/toast";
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
afterEach(() => vi.useRealTimers());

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
