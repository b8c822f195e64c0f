import { useEffect } from "react";
import { motion } from "motion/react";
import { AppWindow, Gamepad2, RefreshCw } from "lucide-react";
import { Button } from "../../components/ui/button";
import { Card } from "../../components/ui/card";
import { Switch } from "../../components/ui/switch";
import { motionPresets } from "../../lib/motionPresets";
import { PRODUCT_NAME } from "../../lib/product";
import { toasts } from "../../lib/toast";
import { cn } from "../../lib/utils";
import { useAutostartStore } from "../../stores/autostart";

export function SettingsView() {
  const enabled = useAutostartStore((s) => s.autostartEnabled);
  const loading = useAutostartStore((s) => s.autostartLoading);
  const installed = useAutostartStore((s) => s.qtxInstalled);
  const checking = useAutostartStore((s) => s.qtxChecking);
  const error = useAutostartStore((s) => s.error);

  useEffect(() => {
    const s = useAutostartStore.getState();
    void s.checkAutostartStatus();
    void s.checkQtxInstallation();
  }, []);

  // A recorded failure is shown once, then cleared.
  useEffect(() => {
    if (!error) return;
    toasts.error(error);
    useAutostartStore.getState().clearError();
  }, [error]);

  const toggle = async () => {
    const before = useAutostartStore.getState().autostartEnabled;
    await useAutostartStore.getState().toggleAutostart();
    const now = useAutostartStore.getState().autostartEnabled;
    if (now === before) return;
    toasts.success(
      now ? "Auto-start enabled. Application will start automatically on system boot." : "Auto-start disabled.",
    );
  };

  const recheck = async () => {
    const result = await useAutostartStore.getState().recheckQtxInstallation();
    if (result === null) return;
    toasts.success(result ? "Gamepad drivers detected." : "Gamepad drivers are not installed.");
  };

  return (
    <motion.div
      initial={{ opacity: 0 }}
      animate={{ opacity: 1 }}
      transition={motionPresets.normal}
      className="flex flex-col gap-6"
    >
      <h2 className="text-xl">Settings</h2>
      <Card className="flex items-center gap-3">
        <AppWindow className="size-5 text-muted-foreground" />
        <div className="flex-1">
          <div className="text-sm font-medium">Start with Windows</div>
          <div className="text-xs text-muted-foreground">
            {`Automatically start ${PRODUCT_NAME} when you log in to your computer`}
          </div>
        </div>
        <Switch
          aria-label="Start with Windows"
          checked={enabled}
          disabled={loading}
          onCheckedChange={() => void toggle()}
        />
      </Card>
      <Card className="flex items-center gap-3">
        <Gamepad2 className="size-5 text-muted-foreground" />
        <div className="flex-1">
          <div className="text-sm font-medium">Gamepad Drivers</div>
          <div className="text-xs text-muted-foreground">
            Tarnwick virtual gamepad Drivers{installed === false ? " — reinstall the app to install them" : ""}
          </div>
        </div>
        {installed === null ? (
          <Button size="sm" variant="ghost" disabled>
            Checking...
          </Button>
        ) : (
          <>
            <Button size="sm" variant={installed ? "ghost" : "secondary"} disabled>
              {installed ? "Installed" : "Not installed"}
            </Button>
            <Button size="sm" variant="ghost" disabled={checking} onClick={() => void recheck()}>
              <RefreshCw className={cn("size-4", checking && "animate-spin")} /> Recheck
            </Button>
          </>
        )}
      </Card>
    </motion.div>
  );
}
