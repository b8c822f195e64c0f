import { beforeEach, describe, expect, it, vi } from "vitest";
import { FakeHost } from "../test/fakeHost";
import { useHostStatusStore, type HostStateSnapshot } from "./hostStatus";

const snapshot = (pending: string[]) =>
  ({
    connectionState: "connected",
    sessions: [],
    events: [],
    pendingClients: pending.map((id) => ({ id, firstName: id, lastName: "", profilePic: null })),
  }) as unknown as HostStateSnapshot;

beforeEach(() => {
  useHostStatusStore.setState(useHostStatusStore.getInitialState());
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("useHostStatusStore", () => {
  it("a fetched snapshot answered after a newer update is dropped", async () => {
    let answer!: (s: HostStateSnapshot) => void;
    const host = new FakeHost()
      .on("get_host_status", () => new Promise<HostStateSnapshot>((r) => (answer = r)))
      .install();
    const s = useHostStatusStore.getState();
    await s.setupEventListeners();
    const fetched = s.fetchStatus();
    await vi.waitFor(() => expect(answer).toBeDefined());
    // The card was answered meanwhile: the update no longer lists the client.
    host.emit("status-update", snapshot([]));
    answer(snapshot(["grace"]));
    await fetched;
    expect(useHostStatusStore.getState().status?.pendingClients).toEqual([]);
  });

  it("a fetched snapshot with no newer update is kept", async () => {
    new FakeHost().on("get_host_status", snapshot(["grace"])).install();
    await useHostStatusStore.getState().fetchStatus();
    expect(useHostStatusStore.getState().status?.pendingClients.map((c) => c.id)).toEqual(["grace"]);
  });
});
