import { AppLogo } from "../components/AppLogo";
import { PRODUCT_NAME } from "../lib/product";
import { useAuthStore } from "../stores/auth";
import { useServiceStatusText } from "../stores/service";
import { DeviceView } from "./DeviceView";

// The signed-in main view. Sessions, activity and service controls come with the dashboard work.
export function Dashboard() {
  const device = useAuthStore((s) => s.device);
  const statusText = useServiceStatusText();
  return (
    <div data-testid="dashboard" className="mx-auto flex max-w-3xl flex-col gap-6 p-8">
      <header className="flex items-center gap-3">
        <AppLogo size={36} className="text-primary" />
        <div className="flex flex-col">
          <span className="font-brand text-xl">{PRODUCT_NAME}</span>
          <span className="text-xs text-muted-foreground">{device?.name ?? ""}</span>
        </div>
        <span data-testid="service-status" className="ml-auto text-sm">
          {statusText}
        </span>
      </header>
      <DeviceView />
    </div>
  );
}
