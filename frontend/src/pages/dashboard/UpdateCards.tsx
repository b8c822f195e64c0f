import { useEffect, type ReactNode } from "react";
import { CircleCheck, CloudDownload, Package, RefreshCw } from "lucide-react";
import { Button } from "../../components/ui/button";
import { Card } from "../../components/ui/card";
import { Progress } from "../../components/ui/progress";
import { toasts } from "../../lib/toast";
import { cn } from "../../lib/utils";
import { useUpdateStore } from "../../stores/update";

function UpdateCard({
  icon,
  title,
  children,
  actions,
}: {
  icon: ReactNode;
  title: string;
  children: ReactNode;
  actions?: ReactNode;
}) {
  return (
    <Card data-testid="update-card" className="flex items-start gap-3">
      {icon}
      <div className="flex flex-1 flex-col gap-1">
        <div className="text-sm font-medium">{title}</div>
        <div className="text-xs text-muted-foreground">{children}</div>
      </div>
      {actions && <div className="flex flex-col gap-2">{actions}</div>}
    </Card>
  );
}

const act = (fn: () => Promise<void>, log: string) => () =>
  void fn().catch((e) => console.error(log, e));

/** The one update card the current status calls for, or none. */
export function UpdateCards() {
  const status = useUpdateStore((s) => s.status);
  const latest = useUpdateStore((s) => s.latestVersion);
  const current = useUpdateStore((s) => s.currentVersion);
  const progress = useUpdateStore((s) => s.downloadProgress);
  const errorMessage = useUpdateStore((s) => s.errorMessage);
  const store = useUpdateStore.getState();

  useEffect(() => {
    if (!errorMessage) return;
    toasts.error(errorMessage);
    useUpdateStore.getState().clearError();
  }, [errorMessage]);

  const check = act(() => store.checkForUpdates(), "Check for updates failed:");
  const checkAgain = (
    <Button size="sm" variant="outline" className="w-[112px]" onClick={check}>
      Check Again
    </Button>
  );
  switch (status) {
    case "idle":
      if (latest !== null) return null;
      return (
        <UpdateCard
          icon={<RefreshCw className="size-5 text-primary" />}
          title="Software updates"
          actions={
            <Button size="sm" onClick={check}>
              Check Now
            </Button>
          }
        >
          Check for available updates
        </UpdateCard>
      );
    case "checking":
      return (
        <UpdateCard icon={<RefreshCw className="size-5 animate-spin" />} title="Checking for Updates">
          Fetching updates...
        </UpdateCard>
      );
    case "available":
      return (
        <UpdateCard
          icon={<CloudDownload className="size-5" />}
          title="Update Available"
          actions={
            <>
              <Button size="sm" className="w-[112px]" onClick={act(() => store.downloadUpdate(), "Download failed:")}>
                Download
              </Button>
              {checkAgain}
            </>
          }
        >
          New version {latest} is available
        </UpdateCard>
      );
    case "downloading":
      return (
        <UpdateCard icon={<CloudDownload className="size-5 animate-pulse" />} title="Downloading Update">
          <span>Downloading version {latest}...</span>
          <Progress value={progress} className="my-1 h-1" />
          <span data-testid="download-percent">{progress}%</span>
        </UpdateCard>
      );
    case "downloaded":
      return (
        <UpdateCard
          icon={<Package className="size-5 text-green-500" />}
          title="Ready to Install"
          actions={
            <>
              <Button size="sm" className="w-[112px]" onClick={act(() => store.installUpdate(), "Install failed:")}>
                Install
              </Button>
              {checkAgain}
            </>
          }
        >
          Version {latest} has been downloaded
        </UpdateCard>
      );
    case "installing":
      return (
        <UpdateCard icon={<Package className={cn("size-5 animate-pulse")} />} title="Installing Update">
          The application will close shortly to complete the installation...
        </UpdateCard>
      );
    case "up-to-date":
      if (current === null) return null;
      return (
        <UpdateCard icon={<CircleCheck className="size-5 text-green-500" />} title="You're Up to Date" actions={checkAgain}>
          {current} is the latest version
        </UpdateCard>
      );
    default:
      return null;
  }
}

/** The About item's badge while an update is available or downloaded. */
export function UpdateBadge() {
  const status = useUpdateStore((s) => s.status);
  if (status !== "available" && status !== "downloaded") return null;
  const ready = status === "downloaded";
  return (
    <span data-testid="update-badge" className="ml-auto flex items-center gap-1.5">
      <span className="size-1.5 rounded-full bg-primary" />
      <span className="flex items-center gap-1 rounded-md border px-1.5 text-[10px]">
        {ready ? <Package className="size-3" /> : <CloudDownload className="size-3" />}
        {ready ? "Ready to install" : "Update available"}
      </span>
    </span>
  );
}
