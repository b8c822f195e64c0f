import type { BadgeVariant } from "../../components/ui/badge";

const STATES: Record<string, [string, BadgeVariant]> = {
  starting: ["Starting", "secondary"],
  initializing: ["Initializing", "secondary"],
  connected: ["Connected", "default"],
  reconnecting: ["Reconnecting", "secondary"],
  disconnected: ["Disconnected", "outline"],
  failed: ["Failed", "destructive"],
  ended: ["Ended", "outline"],
};

/** Label and badge style of a connection state; unknown states get no label. */
export function connectionBadge(state: string | undefined): { label: string; variant: BadgeVariant } {
  const hit = state !== undefined ? STATES[state] : undefined;
  return hit ? { label: hit[0], variant: hit[1] } : { label: "", variant: "outline" };
}

const ACTIVE = new Set(["connected", "starting", "initializing", "reconnecting"]);
export const isActiveSession = (state: string | undefined) => state !== undefined && ACTIVE.has(state);

const pad = (n: number) => String(n).padStart(2, "0");

/** 65 -> "1:05", 3725 -> "1:02:05". */
export function formatUptime(total: number): string {
  const t = Math.max(0, Math.floor(total));
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  const s = t % 60;
  return h > 0 ? `${h}:${pad(m)}:${pad(s)}` : `${m}:${pad(s)}`;
}

export function timeOfDay(ms: number): string {
  try {
    const d = new Date(ms);
    return Number.isNaN(d.getTime()) ? "" : d.toLocaleTimeString();
  } catch {
    return "";
  }
}
