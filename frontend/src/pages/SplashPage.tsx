import { useEffect, useState } from "react";
import { AppLogo } from "../components/AppLogo";
import { WindowFrame } from "../components/WindowFrame";
import { useAppVersion } from "../lib/useAppVersion";
import { useHostEvent } from "../lib/useHostEvent";

import { PRODUCT_NAME } from "../lib/product";

export function SplashPage() {
  const version = useAppVersion();
  const [phase, setPhase] = useState("Initializing...");
  const [progress, setProgress] = useState(0);

  useEffect(() => {
    document.documentElement.classList.add("splash");
    return () => document.documentElement.classList.remove("splash");
  }, []);

  useHostEvent<[string, number]>(
    "splash-progress",
    ([p, n]) => {
      setPhase(p);
      setProgress(n);
      console.info(`Splash: ${p} (${n}%)`);
    },
    () => console.info("Splash: Listening for progress updates..."),
  );

  return (
    <div className="flex h-full items-center justify-center select-none">
      <div className="relative h-[100px] w-[600px] overflow-hidden rounded-xl border bg-card">
        <SplashPattern />
        <div className="relative flex h-full items-center gap-4 px-6">
          <AppLogo className="text-primary" size={48} />
          <div className="flex-1 text-center font-brand text-[2rem]">{PRODUCT_NAME}</div>
          <div className="flex flex-col items-end text-right">
            <span data-testid="splash-version" className="text-[10px] uppercase text-muted-foreground">
              Version {version}
            </span>
            <span data-testid="splash-phase" className="text-[11px]">
              {phase}
            </span>
          </div>
        </div>
        <div
          data-testid="splash-progress"
          className="absolute bottom-0 left-0 h-[3px] bg-primary transition-[width] duration-300 ease-out"
          style={{ width: `${progress}%` }}
        />
      </div>
      <WindowFrame />
    </div>
  );
}

function SplashPattern() {
  return (
    <svg aria-hidden className="absolute inset-0 h-full w-full opacity-[0.07]" preserveAspectRatio="none">
      <defs>
        <pattern id="splash-dots" width="24" height="24" patternUnits="userSpaceOnUse">
          <circle cx="2" cy="2" r="1.2" fill="currentColor" />
          <path d="M0 12 H24" stroke="currentColor" strokeWidth="0.5" />
        </pattern>
      </defs>
      <rect width="100%" height="100%" fill="url(#splash-dots)" />
    </svg>
  );
}
