import { useEffect } from "react";

/** Ctrl/Meta + R must not reload the page (the start-up sequence would run again). */
export function ReloadKeyBlocker() {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && (e.key === "r" || e.key === "R")) e.preventDefault();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);
  return null;
}

export function ContextMenuBlocker() {
  useEffect(() => {
    const onMenu = (e: MouseEvent) => e.preventDefault();
    window.addEventListener("contextmenu", onMenu, true);
    return () => window.removeEventListener("contextmenu", onMenu, true);
  }, []);
  return null;
}
