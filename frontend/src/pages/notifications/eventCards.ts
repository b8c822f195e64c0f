import type { ClientInfo, ConnectionState, HostStateSnapshot } from "../../stores/hostStatus";

export type EventKind = "client_connect" | "client_disconnect" | "session_start" | "session_end";

export interface EventCard {
  kind: EventKind;
  client?: ClientInfo;
  sessionId?: string;
  id: string;
  createdAtMs: number;
}

/**
 * Turns successive snapshots into event cards. The first snapshot is the baseline;
 * what vanishes with a dropped backend connection gives no "gone" cards.
 */
export class EventCardTracker {
  private seenFirst = false;
  private clients = new Set<string>();
  private sessions = new Set<string>();
  private connection: ConnectionState = "disconnected";
  private lastSeen = new Map<string, ClientInfo>();
  private counter = 0;

  constructor(private readonly now: () => number = Date.now) {}

  next(snapshot: HostStateSnapshot): EventCard[] {
    const clientIds: string[] = [];
    const sessionIds: string[] = [];
    for (const session of snapshot.sessions ?? []) {
      sessionIds.push(session.id);
      for (const client of session.clients ?? []) {
        clientIds.push(client.id);
        this.lastSeen.set(client.id, client);
      }
    }
    const newState = snapshot.connectionState;
    const remember = () => {
      this.clients = new Set(clientIds);
      this.sessions = new Set(sessionIds);
      this.connection = newState;
    };
    if (!this.seenFirst) {
      this.seenFirst = true;
      remember();
      return [];
    }
    const down = (s: ConnectionState) => s === "disconnected" || s === "failed";
    const dropped = down(newState) && !down(this.connection);
    const cards: EventCard[] = [];
    const add = (kind: EventKind, key: string, extra: Partial<EventCard>) => {
      this.counter += 1;
      cards.push({ kind, id: `${kind}:${key}:${this.counter}`, createdAtMs: this.now(), ...extra });
    };
    const nowClients = new Set(clientIds);
    const nowSessions = new Set(sessionIds);
    for (const id of nowClients) if (!this.clients.has(id)) add("client_connect", id, { client: this.lastSeen.get(id) });
    if (!dropped)
      for (const id of this.clients)
        if (!nowClients.has(id)) add("client_disconnect", id, { client: this.lastSeen.get(id) });
    for (const id of sessionIds) if (!this.sessions.has(id)) add("session_start", id, { sessionId: id });
    if (!dropped) for (const id of this.sessions) if (!nowSessions.has(id)) add("session_end", id, { sessionId: id });
    remember();
    return cards;
  }
}

/** Window height for a card stack spanning top..bottom: 24 above, 12 below, 120 to 600. */
export function notificationsHeight(top: number, bottom: number): number {
  return Math.min(600, Math.max(120, Math.ceil(bottom - top) + 24 + 12));
}
