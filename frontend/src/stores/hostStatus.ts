import { useEffect } from "react";
import { create } from "zustand";
import { command } from "../lib/commands";
import { listen } from "../lib/host";
import { endListeners, keepListeners } from "../lib/listeners";

export type ConnectionState =
  | "starting"
  | "initializing"
  | "connected"
  | "reconnecting"
  | "disconnected"
  | "failed"
  | "ended";

export interface ClientInfo {
  id: string;
  firstName?: string | null;
  lastName?: string | null;
  profilePic?: string | null;
  connectionState?: ConnectionState;
  numGamepads?: number;
}

export interface SessionInfo {
  id: string;
  uptimeSeconds?: number;
  connectionState?: ConnectionState;
  videoState?: "running" | "stopped";
  audioState?: "running" | "stopped";
  clients: ClientInfo[];
}

export interface PendingClient extends ClientInfo {
  sessionId: string;
  expiresAtMs: number;
}

export interface HostEvent {
  timestampMs: number;
  kind: string;
  message: string;
}

export interface HostStateSnapshot {
  connectionState: ConnectionState;
  sessions: SessionInfo[];
  pendingClients: PendingClient[];
  events: HostEvent[];
}

interface HostStatusState {
  status: HostStateSnapshot | null;
  eventUnlisteners: Array<() => void>;
  fetchStatus(): Promise<void>;
  setupEventListeners(): Promise<void>;
  cleanupEventListeners(): void;
  approveClient(clientId: string): Promise<void>;
  rejectClient(clientId: string): Promise<void>;
  disconnectClient(sessionId: string, clientId: string): Promise<void>;
}

// Status updates seen so far. A fetched snapshot may be answered after an
// update that is newer than it; it is then dropped, so a card the user already
// answered never comes back.
let updatesSeen = 0;

export const useHostStatusStore = create<HostStatusState>()((set, get) => ({
  status: null,
  eventUnlisteners: [],

  async fetchStatus() {
    const before = updatesSeen;
    try {
      const status = await command("get_host_status");
      if (updatesSeen === before) set({ status });
    } catch (e) {
      console.error("Failed to fetch host status:", e);
    }
  },

  async setupEventListeners() {
    get().cleanupEventListeners();
    const end = await listen<HostStateSnapshot>("status-update", (snapshot) => {
      updatesSeen += 1;
      set({ status: snapshot });
    });
    keepListeners(get, set, [end]);
  },

  cleanupEventListeners() {
    endListeners(get, set);
  },

  async approveClient(clientId) {
    try {
      await command("accept_client", { clientId });
    } catch (e) {
      console.error("Failed to accept client:", e);
    }
  },

  async rejectClient(clientId) {
    try {
      await command("reject_client", { clientId });
    } catch (e) {
      console.error("Failed to reject client:", e);
    }
  },

  async disconnectClient(sessionId, clientId) {
    await command("disconnect_client", { sessionId, clientId });
  },
}));

// Created once: a missing snapshot must always give the same list, or views redraw for nothing.
const NO_SESSIONS: SessionInfo[] = [];
const NO_PENDING: PendingClient[] = [];
const NO_EVENTS: HostEvent[] = [];

export const useHostStatus = () => useHostStatusStore((s) => s.status);
export const useSessions = () => useHostStatusStore((s) => s.status?.sessions ?? NO_SESSIONS);
export const usePendingClients = () => useHostStatusStore((s) => s.status?.pendingClients ?? NO_PENDING);
export const useConnectionState = () =>
  useHostStatusStore((s) => s.status?.connectionState ?? ("disconnected" as ConnectionState));
export const useHostEvents = () => useHostStatusStore((s) => s.status?.events ?? NO_EVENTS);

/** Subscribes while the view is shown, then asks for the current snapshot. */
export function useHostStatusSubscription() {
  useEffect(() => {
    let live = true;
    const store = useHostStatusStore.getState();
    store
      .setupEventListeners()
      .then(() => {
        if (live) return useHostStatusStore.getState().fetchStatus();
      })
      .catch((e) => console.error("Failed to listen to status-update:", e));
    return () => {
      live = false;
      useHostStatusStore.getState().cleanupEventListeners();
    };
  }, []);
}

/** First and last name without the empty ones; the id when both are empty. */
export function displayName(c: Pick<ClientInfo, "id" | "firstName" | "lastName">): string {
  const name = [c.firstName, c.lastName]
    .filter((p): p is string => typeof p === "string" && p !== "")
    .join(" ")
    .trim();
  return name || c.id;
}

export function initials(c: Pick<ClientInfo, "firstName" | "lastName">): string {
  const i = ((c.firstName ?? "").charAt(0) + (c.lastName ?? "").charAt(0)).toUpperCase();
  return i || "?";
}
