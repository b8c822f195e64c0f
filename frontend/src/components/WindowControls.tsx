import { ChevronDown, X } from "lucide-react";
import { cn } from "../lib/utils";
import { hideWindow, minimizeWindow } from "../stores/window";


const base =
  "group px-3 py-2 opacity-50 transition-[opacity,color] hover:opacity-100 focus-visible:opacity-100";

/** Minimize and hide the frameless window; "close" hides it so the program keeps running. */
export function WindowControls() {
  return (
    <div className="fixed right-0 top-0 z-50 flex">
      <button
        type="button"
        aria-label="Minimize"
        className={cn(base, "hover:text-secondary-foreground hover:bg-secondary")}
        onClick={minimizeWindow}
      >
        <ChevronDown className="size-5 transition-transform group-hover:translate-y-0.5" />
      </button>
      <button
        type="button"
        aria-label="Close"
        className={cn(base, "hover:text-destructive")}
        onClick={hideWindow}
      >
        <X className="size-5 transition-transform group-hover:rotate-90" />
      </button>
    </div>
  );
}
