import type { ReactNode } from "react";
import { AppLogo } from "./AppLogo";
import { DotGridBackground } from "./DotGridBackground";
import { startWindowDrag } from "../lib/windowDrag";
import { useAppVersion } from "../lib/useAppVersion";
import { PRODUCT_NAME } from "../lib/product";

/** Two panels: branding (a drag region) on the left, the view's own content on the right. */
export function RegistrationLayout({ children }: { children: ReactNode }) {
  const version = useAppVersion();
  return (
    <div className="flex h-full min-h-screen bg-sidebar">
      <div
        data-testid="drag-region"
        onMouseDown={startWindowDrag}
        className="relative flex flex-1 select-none flex-col items-center justify-center gap-4 overflow-hidden"
      >
        <DotGridBackground />
        <div className="pointer-events-none relative flex flex-col items-center gap-4">
          <AppLogo size={150} className="text-primary" />
          <span className="font-brand text-3xl">{PRODUCT_NAME}</span>
        </div>
        <span className="pointer-events-none absolute bottom-3 right-4 text-xs text-muted-foreground">
          Version {version}
        </span>
      </div>
      <div className="flex min-w-[360px] flex-1 flex-col items-center justify-center gap-8 bg-card p-8">
        {children}
      </div>
    </div>
  );
}
