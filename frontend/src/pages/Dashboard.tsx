import { useState } from "react";
import { AnimatePresence, motion } from "motion/react";
import { Activity, Info, MonitorSmartphone, Settings } from "lucide-react";
import { AppLogo } from "../components/AppLogo";
import { Separator } from "../components/ui/separator";
import { motionPresets } from "../lib/motionPresets";
import { PRODUCT_NAME } from "../lib/product";
import { cn } from "../lib/utils";
import { startWindowDrag } from "../lib/windowDrag";
import { useAuthStore } from "../stores/auth";
import { useDeviceDetails } from "../stores/enrolmentHooks";
import { useHostStatusSubscription } from "../stores/hostStatus";
import { AboutView } from "./dashboard/AboutView";
import { ServiceControl } from "./dashboard/ServiceControl";
import { SettingsView } from "./dashboard/SettingsView";
import { StatusView } from "./dashboard/StatusView";
import { UpdateBadge } from "./dashboard/UpdateCards";
import { DeviceView } from "./DeviceView";

type View = "status" | "account" | "settings" | "about";

const NAV: Array<{ view: View; label: string; icon: typeof Activity }> = [
  { view: "status", label: "Status", icon: Activity },
  { view: "account", label: "Device", icon: MonitorSmartphone },
  { view: "settings", label: "Settings", icon: Settings },
  { view: "about", label: "About", icon: Info },
];

function WindowsLogo() {
  return (
    <svg aria-hidden width={96} height={96} viewBox="0 0 88 88" fill="#0078d4">
      <rect x="0" y="0" width="42" height="42" />
      <rect x="46" y="0" width="42" height="42" />
      <rect x="0" y="46" width="42" height="42" />
      <rect x="46" y="46" width="42" height="42" />
    </svg>
  );
}

// Loading the details here, not only in the Device view, is what finds an
// ended device (401) or a retired one as soon as the dashboard shows.
function DeviceHeader() {
  const enrolled = useDeviceDetails().device;
  const checked = useAuthStore((s) => s.device);
  const device = enrolled ?? checked;
  return (
    <div
      data-testid="device-header"
      onMouseDown={startWindowDrag}
      className="flex select-none flex-col items-center gap-2 px-6 pt-6"
    >
      <WindowsLogo />
      <span className="w-full truncate text-center text-xl">{device?.name ?? ""}</span>
      <span className="font-mono text-xs text-muted-foreground">#{device?.id ?? ""}</span>
    </div>
  );
}

function NavigationList({ current, onSelect }: { current: View; onSelect: (v: View) => void }) {
  return (
    <nav className="flex flex-col gap-1 px-4">
      {NAV.map(({ view, label, icon: Icon }, i) => (
        <div key={view}>
          {i === NAV.length - 1 && <Separator className="my-2" />}
          <button
            type="button"
            aria-current={current === view ? "page" : undefined}
            onClick={() => onSelect(view)}
            className={cn(
              "flex w-full items-center gap-3 rounded-md px-3 py-2 text-left text-sm",
              current === view ? "bg-secondary" : "hover:bg-secondary/60",
            )}
          >
            <Icon className="size-4" /> {label}
            {view === "about" && <UpdateBadge />}
          </button>
        </div>
      ))}
    </nav>
  );
}

export function Dashboard() {
  useHostStatusSubscription();
  const [view, setView] = useState<View>("status");
  return (
    <div data-testid="dashboard" className="flex h-screen overflow-hidden">
      <motion.aside
        initial={{ x: -20, opacity: 0 }}
        animate={{ x: 0, opacity: 1 }}
        transition={motionPresets.normal}
        className="flex w-[320px] shrink-0 flex-col gap-4 border-r bg-sidebar"
      >
        <DeviceHeader />
        <div className="px-4">
          <ServiceControl />
        </div>
        <NavigationList current={view} onSelect={setView} />
      </motion.aside>
      <div className="flex min-w-0 flex-1 flex-col">
        <motion.header
          onMouseDown={startWindowDrag}
          initial={{ y: -10, opacity: 0 }}
          animate={{ y: 0, opacity: 1 }}
          transition={motionPresets.fast}
          className="flex h-12 shrink-0 select-none items-center gap-2 px-4"
        >
          <AppLogo size={32} className="text-primary" />
          <span className="font-brand text-lg">{PRODUCT_NAME}</span>
        </motion.header>
        <div className="relative flex-1 overflow-y-auto p-8">
          <AnimatePresence mode="popLayout" initial={false}>
            <motion.div
              key={view}
              initial={{ opacity: 0, y: 20 }}
              animate={{ opacity: 1, y: 0 }}
              exit={{ opacity: 0, y: -20, position: "absolute" }}
              transition={motionPresets.pageEnter.transition}
            >
              {view === "status" && <StatusView />}
              {view === "account" && <DeviceView />}
              {view === "settings" && <SettingsView />}
              {view === "about" && <AboutView />}
            </motion.div>
          </AnimatePresence>
        </div>
      </div>
    </div>
  );
}
