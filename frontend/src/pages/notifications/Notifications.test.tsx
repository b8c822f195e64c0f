import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from "vitest";
import { FakeHost } from "../../test/fakeHost";
import { useHostStatusStore, displayName, initials, type HostStateSnapshot } from "../../stores/hostStatus";
import { NotificationsWindow } from "../NotificationsWindow";
import { EventCardTracker, notificationsHeight } from "./eventCards";

const T0 = 1_800_000_000_000;
const tick = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const client = (id: string, firstName = "Ann", lastName = "Lee") => ({ id, firstName, lastName, profilePic: null });

function snap(
  sessions: Record<string, string[]>,
  connectionState: HostStateSnapshot["connectionState"] = "connected",
  pendingClients: HostStateSnapshot["pendingClients"] = [],
): HostStateSnapshot {
  return {
    connectionState,
    sessions: Object.entries(sessions).map(([id, cs]) => ({ id, clients: cs.map((c) => client(c)) })),
    pendingClients,
    events: [],
  };
}

describe("event cards from snapshots", () => {
  it("baseline, joins and leaves, drop of the connection, reconnection", () => {
    const t = new EventCardTracker(() => 7);
    const kinds = (s: HostStateSnapshot) => t.next(s).map((c) => c.id);
    expect(kinds(snap({ s1: ["a"] }))).toEqual([]);
    expect(kinds(snap({ s1: ["a", "b"], s2: [] }))).toEqual(["client_connect:b:1", "session_start:s2:2"]);
    expect(kinds(snap({ s1: ["a"] }))).toEqual(["client_disconnect:b:3", "session_end:s2:4"]);
    expect(kinds(snap({}, "disconnected"))).toEqual([]);
    expect(kinds(snap({}, "failed"))).toEqual([]);
    expect(kinds(snap({ s1: ["a"] }, "connected"))).toEqual(["client_connect:a:5", "session_start:s1:6"]);
    expect(kinds(snap({}, "reconnecting"))).toEqual(["client_disconnect:a:7", "session_end:s1:8"]);
  });

  it("a leaving client's card carries the record last seen", () => {
    const t = new EventCardTracker();
    t.next(snap({ s1: [] }));
    t.next({ ...snap({}), sessions: [{ id: "s1", clients: [client("c", "Zed", "Ray")] }] });
    const [card] = t.next(snap({ s1: [] }));
    expect(card).toMatchObject({ kind: "client_disconnect", client: { firstName: "Zed" } });
  });

  it.each([
    [[0, 10], 120],
    [[100, 184], 120],
    [[0, 84.2], 121],
    [[0, 400], 436],
    [[0, 1000], 600],
  ])("window height for cards spanning %j is %i", ([top, bottom], h) => {
    expect(notificationsHeight(top, bottom)).toBe(h);
  });

  it.each([
    [{ id: "x", firstName: "Ann", lastName: "" }, "Ann", "A"],
    [{ id: "x", firstName: null, lastName: "Lee" }, "Lee", "L"],
    [{ id: "x7", firstName: "", lastName: null }, "x7", "?"],
    [{ id: "x", firstName: "ann", lastName: "lee" }, "ann lee", "AL"],
  ])("display name and initials of %j", (c, name, ini) => {
    expect(displayName(c)).toBe(name);
    expect(initials(c)).toBe(ini);
  });
});

describe("notifications window", () => {
  let host: FakeHost;
  beforeEach(() => {
    vi.useFakeTimers({ now: T0 });
    useHostStatusStore.setState(useHostStatusStore.getInitialState());
    vi.spyOn(console, "error").mockImplementation(() => {});
    host = new FakeHost("notifications")
      .on("get_host_status", snap({ s1: ["a"] }))
      .on("show_notifications", null)
      .on("hide_notifications", null)
      .on("resize_notifications", null)
      .install();
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  const visibility = () => host.commands().filter((c) => c === "show_notifications" || c === "hide_notifications");

  it("baseline shows nothing; a join shows a card; it leaves after 5 s and the window hides 300 ms later", async () => {
    render(<NotificationsWindow />);
    await tick(0);
    expect(host.listening("status-update")).toBe(1);
    await tick(1000);
    expect(visibility()).toEqual([]);
    act(() => host.emit("status-update", snap({ s1: ["a", "b"] })));
    await tick(0);
    expect(visibility()).toEqual(["show_notifications"]);
    expect(screen.getByText("connected")).toBeInTheDocument();
    expect(document.documentElement).toHaveClass("is-notif-window");
    await tick(5000);
    expect(visibility()).toEqual(["show_notifications"]);
    await tick(300);
    expect(visibility()).toEqual(["show_notifications", "hide_notifications"]);
  });

  it("a window that gets no animation frame stays up until the stack has begun taking the card away", async () => {
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => frames.push(cb));
    vi.stubGlobal("cancelAnimationFrame", () => {});
    render(<NotificationsWindow />);
    await tick(0);
    act(() => host.emit("status-update", snap({ s1: ["a", "b"] })));
    await tick(5000);
    await tick(1000);
    expect(visibility()).toEqual(["show_notifications"]);
    while (frames.length > 0) {
      act(() => frames.splice(0).forEach((f) => f(0)));
      await tick(0);
    }
    expect(visibility()).toEqual(["show_notifications", "hide_notifications"]);
  });

  it("a card arriving within 300 ms of the last leaving keeps the window up without another show", async () => {
    render(<NotificationsWindow />);
    await tick(0);
    act(() => host.emit("status-update", snap({ s1: ["a", "b"] })));
    await tick(0);
    fireEvent.click(screen.getByRole("button", { name: "Dismiss notification" }));
    await tick(200);
    act(() => host.emit("status-update", snap({ s1: ["a", "b", "c"] })));
    await tick(1000);
    expect(visibility()).toEqual(["show_notifications"]);
  });

  it("approval card: countdown in whole seconds, bar, Accept and Reject; leaves with the next snapshot", async () => {
    host.on("accept_client", null).fail("reject_client", "No pending client p1");
    render(<NotificationsWindow />);
    await tick(0);
    const pending = [{ ...client("p1", "Pat", "Kim"), sessionId: "s1", expiresAtMs: T0 + 5000 }];
    act(() => host.emit("status-update", snap({ s1: ["a"] }, "connected", pending)));
    await tick(0);
    expect(screen.getByTestId("pending-seconds")).toHaveTextContent("5s");
    expect(screen.getByText("Pat Kim")).toBeInTheDocument();
    await tick(1200);
    expect(screen.getByTestId("pending-seconds")).toHaveTextContent("4s");
    expect(screen.getByTestId("pending-bar").style.transform).toBe("scaleX(0.76)");
    fireEvent.click(screen.getByRole("button", { name: "Accept" }));
    fireEvent.click(screen.getByRole("button", { name: "Reject" }));
    await tick(0);
    expect(host.callsOf("accept_client")[0].args).toEqual({ clientId: "p1" });
    expect(console.error).toHaveBeenCalledWith("Failed to reject client:", "No pending client p1");
    await tick(5000);
    expect(screen.getByTestId("pending-seconds")).toHaveTextContent("0s");
    expect(screen.getByTestId("pending-bar").style.transform).toBe("scaleX(0)");
    act(() => host.emit("status-update", snap({ s1: ["a"] })));
    await tick(1000);
    // The stack marks the card as being removed (its exit runs on the stack's own schedule).
    expect(screen.getByTestId("pending-card").closest("[data-sonner-toast]")).toHaveAttribute("data-removed", "true");
  });

  it.each([
    [T0 - 1000, "0s", "scaleX(0)"],
    [T0 + 9000, "9s", "scaleX(1)"],
  ])("a pending client expiring at %i shows %s and %s from the start", async (expiresAtMs, secs, bar) => {
    host.on("get_host_status", snap({}, "connected", [{ ...client("p"), sessionId: "s", expiresAtMs }]));
    render(<NotificationsWindow />);
    await tick(0);
    expect(screen.getByTestId("pending-seconds")).toHaveTextContent(secs);
    expect(screen.getByTestId("pending-bar").style.transform).toBe(bar);
  });

  it("the window is measured again when a card's slide ends after the timed measurements", async () => {
    let bottom = 100;
    const rect = vi
      .spyOn(Element.prototype, "getBoundingClientRect")
      .mockImplementation(() => ({ top: 10, bottom, height: bottom - 10 }) as DOMRect);
    onTestFinished(() => rect.mockRestore());
    const heights = () => host.callsOf("resize_notifications").map((c) => (c.args as { height: number }).height);
    render(<NotificationsWindow />);
    await tick(0);
    act(() => host.emit("status-update", snap({ s1: ["a", "b"] })));
    // The card mounted, then the stack's own re-measuring and the window's after it.
    await tick(2000);
    await tick(1000);
    expect(heights().at(-1)).toBe(notificationsHeight(10, 100));
    const card = document.querySelector("[data-sonner-toast]")!;
    // The stack's slide ends after the measurements: the card now reaches further.
    bottom = 200;
    await tick(1000);
    expect(heights().at(-1)).toBe(notificationsHeight(10, 100));
    fireEvent.transitionEnd(card);
    await tick(1000);
    expect(heights().at(-1)).toBe(notificationsHeight(10, 200));
  });

  it("a failed show is logged and not repeated until the window was hidden", async () => {
    host.fail("show_notifications", "window not found");
    render(<NotificationsWindow />);
    await tick(0);
    act(() => host.emit("status-update", snap({ s1: ["a", "b"] })));
    await tick(0);
    act(() => host.emit("status-update", snap({ s1: ["a", "b", "c"] })));
    await tick(0);
    expect(host.callsOf("show_notifications")).toHaveLength(1);
    expect(console.error).toHaveBeenCalledWith("show_notifications:", "window not found");
  });
});
