import { useEffect, useState } from "react";
import { Clock, LogIn, LogOut, Play, Square, UserCheck, UserX, X } from "lucide-react";
import { Button } from "../../components/ui/button";
import { cn } from "../../lib/utils";
import {
  displayName,
  initials,
  useHostStatusStore,
  type ClientInfo,
  type PendingClient,
} from "../../stores/hostStatus";
import type { EventCard as EventCardRecord } from "./eventCards";

export const APPROVAL_WINDOW_MS = 5000;

const cardBox =
  "relative w-[320px] rounded-lg border bg-popover p-3 text-popover-foreground shadow-[0_8px_24px_rgba(0,0,0,0.18)]";

function Avatar({ client }: { client: ClientInfo }) {
  if (client.profilePic)
    return (
      <img src={client.profilePic} alt={displayName(client)} className="size-8 shrink-0 rounded-full object-cover" />
    );
  return (
    <span className="flex size-8 shrink-0 items-center justify-center rounded-full bg-secondary text-xs font-medium">
      {initials(client)}
    </span>
  );
}

/** Milliseconds left of the approval window, ticking every 100 ms until it reaches 0. */
export function useRemaining(expiresAtMs: number): number {
  const compute = () => Math.max(0, expiresAtMs - Date.now());
  const [remaining, setRemaining] = useState(compute);
  useEffect(() => {
    setRemaining(compute());
    if (compute() === 0) return;
    const t = setInterval(() => {
      const r = compute();
      setRemaining(r);
      if (r === 0) clearInterval(t);
    }, 100);
    return () => clearInterval(t);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [expiresAtMs]);
  return remaining;
}

export function PendingClientCard({ client }: { client: PendingClient }) {
  const remaining = useRemaining(client.expiresAtMs);
  const fill = Math.min(1, Math.max(0, remaining / APPROVAL_WINDOW_MS));
  const { approveClient, rejectClient } = useHostStatusStore.getState();
  return (
    <div data-testid="pending-card" className={cn(cardBox, "flex flex-col gap-3")}>
      <div className="flex items-center gap-3">
        <Avatar client={client} />
        <div className="min-w-0 flex-1">
          <div className="truncate text-sm font-medium">{displayName(client)}</div>
          <div className="text-xs text-muted-foreground">
            wants to join <span className="font-mono">{client.sessionId}</span>
          </div>
        </div>
        <span data-testid="pending-seconds" title="Auto-accepts soon" className="flex items-center gap-1 text-xs text-muted-foreground">
          <Clock className="size-3.5" />
          {Math.ceil(remaining / 1000)}s
        </span>
      </div>
      <div className="flex gap-2">
        <Button size="sm" onClick={() => void approveClient(client.id)}>
          <UserCheck className="size-4" /> Accept
        </Button>
        <Button size="sm" variant="ghost" className="text-destructive" onClick={() => void rejectClient(client.id)}>
          <UserX className="size-4" /> Reject
        </Button>
      </div>
      <div className="h-0.5 w-full overflow-hidden rounded-full">
        <div
          data-testid="pending-bar"
          className="h-full origin-left rounded-full bg-primary transition-transform duration-[120ms] ease-linear"
          style={{ transform: `scaleX(${fill})` }}
        />
      </div>
    </div>
  );
}

export function EventCard({ card, onDismiss }: { card: EventCardRecord; onDismiss: () => void }) {
  const isClient = card.kind === "client_connect" || card.kind === "client_disconnect";
  return (
    <div data-testid="event-card" data-kind={card.kind} className={cn(cardBox, "pr-8")}>
      <button
        type="button"
        aria-label="Dismiss notification"
        onClick={onDismiss}
        className="absolute right-2 top-2 flex size-5 items-center justify-center rounded opacity-60 hover:opacity-100"
      >
        <X className="size-3.5" />
      </button>
      {isClient && card.client ? (
        <div className="flex items-center gap-3">
          <Avatar client={card.client} />
          <div className="min-w-0">
            <div className="truncate text-sm font-medium">{displayName(card.client)}</div>
            <div className="flex items-center gap-1 text-xs text-muted-foreground">
              {card.kind === "client_connect" ? (
                <>
                  <LogIn className="size-3.5" /> connected
                </>
              ) : (
                <>
                  <LogOut className="size-3.5" /> disconnected
                </>
              )}
            </div>
          </div>
        </div>
      ) : (
        <div className="flex items-center gap-3">
          <span
            className={cn(
              "flex size-8 items-center justify-center rounded-full bg-secondary",
              card.kind === "session_start" ? "text-primary" : "text-muted-foreground",
            )}
          >
            {card.kind === "session_start" ? <Play className="size-4" /> : <Square className="size-4" />}
          </span>
          <div className="min-w-0">
            <div className="text-sm font-medium">
              {card.kind === "session_start" ? "Session started" : "Session ended"}
            </div>
            <div className="truncate font-mono text-xs text-muted-foreground">{card.sessionId}</div>
          </div>
        </div>
      )}
    </div>
  );
}
