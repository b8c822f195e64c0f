import { useEffect, useState } from "react";
import { AnimatePresence, motion } from "motion/react";
import { Activity, ChevronRight, Circle } from "lucide-react";
import { Badge } from "../../components/ui/badge";
import { Card } from "../../components/ui/card";
import { cn } from "../../lib/utils";
import { useConnectionState, useHostEvents, useHostStatus, useSessions } from "../../stores/hostStatus";
import { SessionCard } from "./SessionCard";
import { connectionBadge, isActiveSession, timeOfDay } from "./format";

export const LOG_ROWS = 10;

function statusLine(state: string) {
  if (state === "connected") return "Connected and ready to start sessions";
  if (state === "failed") return "Connection to the backend service failed.";
  return "Not connected to the backend service.";
}

/** Local time at which the current snapshot arrived, and a once-a-second redraw while any session is active. */
function useUptimeClock(anyActive: boolean) {
  const status = useHostStatus();
  const [arrivedAt, setArrivedAt] = useState(() => Date.now());
  const [, setTick] = useState(0);
  useEffect(() => setArrivedAt(Date.now()), [status]);
  useEffect(() => {
    if (!anyActive) return;
    const t = setInterval(() => setTick((n) => n + 1), 1000);
    return () => clearInterval(t);
  }, [anyActive]);
  return Math.max(0, Math.floor((Date.now() - arrivedAt) / 1000));
}

function EventLog() {
  const events = useHostEvents();
  const [open, setOpen] = useState(false);
  return (
    <section className="flex flex-col gap-2">
      <button
        type="button"
        aria-expanded={open}
        aria-controls="status-event-log"
        onClick={() => setOpen((o) => !o)}
        className="flex w-full items-center gap-2 text-left"
      >
        <ChevronRight className={cn("size-4 transition-transform duration-200", open && "rotate-90")} />
        <h3 className="text-base">Recent events</h3>
        {events.length > 0 && <Badge variant="outline">{events.length}</Badge>}
      </button>
      <AnimatePresence initial={false}>
        {open && (
          <motion.div
            id="status-event-log"
            key="log"
            initial={{ height: 0, opacity: 0 }}
            animate={{ height: "auto", opacity: 1 }}
            exit={{ height: 0, opacity: 0 }}
            transition={{ duration: 0.2, ease: "easeOut" }}
            className="overflow-hidden"
          >
            <Card className="flex flex-col gap-1.5">
              {events.length === 0 ? (
                <span className="text-sm text-muted-foreground">No events yet.</span>
              ) : (
                <>
                  {events.slice(0, LOG_ROWS).map((e, i) => (
                    <div key={`${e.timestampMs}-${i}`} data-testid="event-row" className="flex items-center gap-2 text-xs">
                      <span className="font-mono text-muted-foreground">{timeOfDay(e.timestampMs)}</span>
                      <Badge variant="outline">{e.kind}</Badge>
                      <span className="min-w-0 truncate text-muted-foreground">{e.message}</span>
                    </div>
                  ))}
                  {events.length > LOG_ROWS && (
                    <span className="text-xs text-muted-foreground">
                      {`Showing ${LOG_ROWS} of ${events.length} recent events`}
                    </span>
                  )}
                </>
              )}
            </Card>
          </motion.div>
        )}
      </AnimatePresence>
    </section>
  );
}

export function StatusView() {
  const state = useConnectionState();
  const sessions = useSessions();
  const anyActive = sessions.some((s) => isActiveSession(s.connectionState));
  const elapsed = useUptimeClock(anyActive);
  const badge = connectionBadge(state);
  return (
    <div className="flex flex-col gap-6">
      <h2 className="text-xl">Status</h2>
      <Card className="flex items-start gap-3">
        <Activity
          data-testid="status-icon"
          className={cn(
            "size-5",
            state === "connected" ? "text-primary" : state === "failed" ? "text-destructive" : "text-muted-foreground",
          )}
        />
        <div className="flex flex-col gap-1">
          <div className="flex items-center gap-2">
            <span className="font-medium">System Status</span>
            <Badge variant={badge.variant}>{badge.label}</Badge>
          </div>
          <span className="text-sm text-muted-foreground">{statusLine(state)}</span>
        </div>
      </Card>
      <section className="flex flex-col gap-4">
        <h3 className="text-base">Sessions</h3>
        {sessions.length === 0 ? (
          <Card className="flex items-center gap-3">
            <Circle className="size-5 text-muted-foreground" />
            <div>
              <div className="text-sm font-medium">No active sessions</div>
              <div className="text-xs text-muted-foreground">
                Streaming sessions will appear here when clients connect.
              </div>
            </div>
          </Card>
        ) : (
          sessions.map((s) => (
            <SessionCard
              key={s.id}
              session={s}
              uptime={(s.uptimeSeconds ?? 0) + (isActiveSession(s.connectionState) ? elapsed : 0)}
            />
          ))
        )}
      </section>
      <EventLog />
    </div>
  );
}
