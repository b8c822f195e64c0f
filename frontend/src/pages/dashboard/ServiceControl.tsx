import { useEffect, useState } from "react";
import { Cloud, CloudOff, Loader2, Play, RefreshCw, Square } from "lucide-react";
import { Button } from "../../components/ui/button";
import { useServiceStatus, useServiceStatusText, useServiceStore } from "../../stores/service";

export function ServiceControl() {
  const status = useServiceStatus();
  const text = useServiceStatusText();
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let live = true;
    useServiceStore
      .getState()
      .setupEventListeners()
      .then(() => {
        if (live) return useServiceStore.getState().checkServiceStatus();
      })
      .catch((e) => console.error("Failed to listen to service_running:", e));
    return () => {
      live = false;
      useServiceStore.getState().cleanupEventListeners();
    };
  }, []);

  // A press stays "busy" until the shown status changes.
  useEffect(() => setBusy(false), [status]);

  const Icon = status === "checking" ? Loader2 : status === "stopped" || status === "incompatible" ? CloudOff : Cloud;
  const store = useServiceStore.getState();
  return (
    <div data-testid="service-control" className="flex items-center gap-2 rounded-md border px-3 py-2 text-sm">
      <Icon className={status === "checking" ? "size-4 animate-spin" : "size-4"} />
      <span data-testid="service-status" className="flex-1">
        {text}
      </span>
      {status === "incompatible" ? (
        <Button
          size="sm"
          variant="outline"
          aria-label="Recheck compatibility"
          onClick={async () => {
            await store.checkCompatibility();
            await store.startService();
          }}
        >
          <RefreshCw className="size-4" />
        </Button>
      ) : (
        <Button
          size="sm"
          variant="ghost"
          className={status === "running" ? "text-destructive" : undefined}
          aria-label={status === "running" ? "Stop service" : "Start service"}
          disabled={status === "checking" || busy}
          onClick={() => {
            setBusy(true);
            void (status === "running" ? store.stopService() : store.startService());
          }}
        >
          {status === "running" ? <Square className="size-4" /> : <Play className="size-4" />}
        </Button>
      )}
    </div>
  );
}
