import { useEffect, useRef, useState } from "react";
import {
  Clock,
  Gamepad2,
  LogOut,
  MonitorPlay,
  Users,
  UserX,
  Video,
  VideoOff,
  Volume2,
  VolumeX,
} from "lucide-react";
import { Badge } from "../../components/ui/badge";
import { Button } from "../../components/ui/button";
import { Card } from "../../components/ui/card";
import { Separator } from "../../components/ui/separator";
import { toasts } from "../../lib/toast";
import { displayName, useHostStatusStore, type ClientInfo, type SessionInfo } from "../../stores/hostStatus";
import { connectionBadge, formatUptime } from "./format";

export const DISCONNECT_CONFIRM_MS = 3000;

function StateBadge({ state }: { state: string | undefined }) {
  const b = connectionBadge(state);
  return <Badge variant={b.variant}>{b.label}</Badge>;
}

export function ClientRow({ sessionId, client }: { sessionId: string; client: ClientInfo }) {
  const [confirming, setConfirming] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const name = displayName(client);
  const press = () => {
    clearTimeout(timer.current);
    if (!confirming) {
      setConfirming(true);
      timer.current = setTimeout(() => setConfirming(false), DISCONNECT_CONFIRM_MS);
      return;
    }
    setConfirming(false);
    useHostStatusStore
      .getState()
      .disconnectClient(sessionId, client.id)
      .catch(() => toasts.error(`Failed to disconnect ${name}`, { duration: 4000 }));
  };
  const label = confirming ? "Confirm disconnect" : "Disconnect client";
  return (
    <div data-testid="client-row" className="flex items-center gap-2 text-sm">
      <Users className="size-4 text-muted-foreground" />
      <span className="min-w-0 flex-1 truncate">{name}</span>
      <StateBadge state={client.connectionState} />
      <span className="flex items-center gap-1 text-xs text-muted-foreground">
        <Gamepad2 className="size-4" /> {client.numGamepads ?? 0}
      </span>
      <Button
        size="icon"
        variant={confirming ? "destructive" : "ghost"}
        aria-label={label}
        title={label}
        onClick={press}
      >
        {confirming ? <UserX className="size-4" /> : <LogOut className="size-4" />}
      </Button>
    </div>
  );
}

export function SessionCard({ session, uptime }: { session: SessionInfo; uptime: number }) {
  const video = session.videoState === "running";
  const audio = session.audioState === "running";
  return (
    <Card data-testid="session-card" className="flex flex-col gap-3">
      <div className="flex items-center gap-2">
        <MonitorPlay className="size-5 text-primary" />
        <span className="font-mono text-xs">{session.id}</span>
        <StateBadge state={session.connectionState} />
      </div>
      <div className="flex flex-wrap items-center gap-4 text-xs text-muted-foreground">
        <span className="flex items-center gap-1">
          <Clock className="size-3.5" /> <span data-testid="uptime">{formatUptime(uptime)}</span>
        </span>
        <span className="flex items-center gap-1">
          {video ? <Video className="size-3.5 text-green-500" /> : <VideoOff className="size-3.5" />} Video
        </span>
        <span className="flex items-center gap-1">
          {audio ? <Volume2 className="size-3.5 text-green-500" /> : <VolumeX className="size-3.5" />} Audio
        </span>
        <span className="flex items-center gap-1">
          <Users className="size-3.5" /> {session.clients?.length ?? 0}
        </span>
      </div>
      {session.clients?.length > 0 && (
        <>
          <Separator />
          {session.clients.map((c) => (
            <ClientRow key={c.id} sessionId={session.id} client={c} />
          ))}
        </>
      )}
    </Card>
  );
}
