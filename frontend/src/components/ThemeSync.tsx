import { useEffect } from "react";

/** Keeps the dark palette in force whatever the system prefers; re-applies on every change. */
export function ThemeSync() {
  useEffect(() => {
    const apply = () => {
      document.body.style.colorScheme = "dark";
      document.documentElement.classList.add("dark");
    };
    apply();
    const mq = window.matchMedia?.("(prefers-color-scheme: dark)");
    mq?.addEventListener?.("change", apply);
    return () => mq?.removeEventListener?.("change", apply);
  }, []);
  return null;
}
