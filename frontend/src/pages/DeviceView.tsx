import { useEffect, useRef, useState, type ReactNode } from "react";
import { RefreshCw } from "lucide-react";
import * as Tooltip from "@radix-ui/react-tooltip";
import { Alert, AlertDescription, AlertTitle } from "../components/ui/alert";
import { Badge } from "../components/ui/badge";
import { Button } from "../components/ui/button";
import { Card, CardTitle } from "../components/ui/card";
import { cn } from "../lib/utils";
import { useAuthStore } from "../stores/auth";
import { clearDeviceState } from "../stores/enrolment";
import { useDeviceDetails } from "../stores/enrolmentHooks";

export const SIGN_OUT_CONFIRM_MS = 5000;

function Row({ label, children, mono }: { label: string; children: ReactNode; mono?: boolean }) {
  return (
    <div className="flex items-center justify-between gap-4 py-1 text-sm">
      <span className="text-muted-foreground">{label}</span>
      <span className={cn("min-w-0 truncate text-right", mono && "font-mono")}>{children ?? "N/A"}</span>
    </div>
  );
}

function localDate(text?: string) {
  if (!text) return undefined;
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? undefined : d.toLocaleDateString();
}

/** A destructive button that acts on the second click within the confirmation window. */
function ConfirmButton({ label, onConfirm }: { label: string; onConfirm: () => void }) {
  const [armed, setArmed] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const click = () => {
    clearTimeout(timer.current);
    if (armed) {
      setArmed(false);
      onConfirm();
      return;
    }
    setArmed(true);
    timer.current = setTimeout(() => setArmed(false), SIGN_OUT_CONFIRM_MS);
  };
  return (
    <Button variant="destructive" onClick={click}>
      {armed ? "Click again to confirm" : label}
    </Button>
  );
}

export function DeviceView() {
  const { device, workspace, loading, error, fetchedAt, refresh } = useDeviceDetails();
  const retired = device?.upstream_missing === true;
  return (
    <div className="flex flex-col gap-4">
      <div className="flex items-center gap-3">
        <h2 className="text-xl">Device</h2>
        <Tooltip.Provider>
          <Tooltip.Root>
            <Tooltip.Trigger asChild>
              <Button
                variant="ghost"
                size="icon"
                aria-label="Refresh device details"
                disabled={loading}
                onClick={() => void refresh()}
              >
                <RefreshCw className={cn("size-4", loading && "animate-spin")} />
              </Button>
            </Tooltip.Trigger>
            <Tooltip.Content className="rounded bg-popover px-2 py-1 text-xs text-popover-foreground">
              Refresh device details
            </Tooltip.Content>
          </Tooltip.Root>
        </Tooltip.Provider>
        {fetchedAt !== null && (
          <span className="text-xs text-muted-foreground">checked {new Date(fetchedAt).toLocaleTimeString()}</span>
        )}
      </div>
      {error && (
        <Alert variant="destructive">
          <AlertDescription>{error}</AlertDescription>
        </Alert>
      )}
      {retired && (
        <Alert variant="destructive">
          <AlertTitle>This device has been retired</AlertTitle>
          <AlertDescription>
            It no longer exists on the streaming platform, so it cannot serve sessions. Register it again to restore
            it.
          </AlertDescription>
        </Alert>
      )}
      <Card>
        <CardTitle>Workspace</CardTitle>
        <Row label="Workspace">{workspace?.name}</Row>
        <Row label="Slug" mono>
          {workspace?.slug}
        </Row>
      </Card>
      <Card>
        <CardTitle>Device Details</CardTitle>
        <Row label="Device Name">{device?.name}</Row>
        <Row label="Device ID" mono>
          {device?.id}
        </Row>
        <Row label="External ID" mono>
          {device?.vl_device_id !== undefined ? <span title={device.vl_device_id}>{device.vl_device_id}</span> : undefined}
        </Row>
        <Row label="Enrolled">{localDate(device?.created_at)}</Row>
      </Card>
      <Card>
        <CardTitle>Connection</CardTitle>
        {retired ? (
          "—"
        ) : device?.is_connected ? (
          <Badge>Connected</Badge>
        ) : (
          <Badge variant="outline">Not connected</Badge>
        )}
      </Card>
      <ConfirmButton
        label={retired ? "Re-enrol this device" : "Sign Out"}
        onConfirm={() => void (retired ? clearDeviceState("retired") : useAuthStore.getState().logout())}
      />
    </div>
  );
}
