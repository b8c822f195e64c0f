import { ChevronDown, X } from "lucide-react";
import { invoke } from "../lib/host";
import { cn } from "../lib/utils";

function windowCommand(cmd: "minimize" | "hide") {
  invoke(`plugin:window|${cmd}`).catch((e) => console.error(`Failed to ${cmd} window:`, e));
}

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
        onClick={() => windowCommand("minimize")}
      >
        <ChevronDown className="size-5 transition-transform group-hover:translate-y-0.5" />
      </button>
      <button
        type="button"
        aria-label="Close"
        className={cn(base, "hover:text-destructive")}
        onClick={() => windowCommand("hide")}
      >
        <X className="size-5 transition-transform group-hover:rotate-90" />
      </button>
    </div>
  );
}
