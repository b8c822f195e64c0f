import type { Transition } from "motion/react";

const DEFAULT_DURATION = 0.3;
const DEFAULT_EASE: [number, number, number, number] = [0.4, 0, 0.2, 1];

function cssVar(name: string): string {
  if (typeof window === "undefined") return "";
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

function duration(name: string): number {
  const v = cssVar(name);
  const n = v.endsWith("ms") ? parseFloat(v) / 1000 : parseFloat(v);
  return Number.isFinite(n) && n >= 0 ? n : DEFAULT_DURATION;
}

function ease(name: string): Transition["ease"] {
  const m = /^cubic-bezier\(([^)]+)\)$/.exec(cssVar(name));
  if (!m) return DEFAULT_EASE;
  const parts = m[1].split(",").map((p) => parseFloat(p));
  return parts.length === 4 && parts.every(Number.isFinite)
    ? (parts as [number, number, number, number])
    : DEFAULT_EASE;
}

/** Transitions read from the stylesheet's variables; 0.3 s on (0.4, 0, 0.2, 1) when unset. */
export const motionPresets = {
  get pageEnter() {
    return {
      initial: { opacity: 0, y: 20 },
      animate: { opacity: 1, y: 0 },
      transition: { duration: duration("--duration-page-enter"), ease: ease("--ease-page-transition") },
    };
  },
  get pageExit() {
    return {
      exit: { opacity: 0, y: -20 },
      transition: { duration: duration("--duration-page-exit"), ease: ease("--ease-page-transition") },
    };
  },
  get fast(): Transition {
    return { duration: duration("--duration-fast"), ease: ease("--ease-smooth") };
  },
  get normal(): Transition {
    return { duration: duration("--duration-normal"), ease: ease("--ease-smooth") };
  },
  get slow(): Transition {
    return { duration: duration("--duration-slow"), ease: ease("--ease-smooth") };
  },
  get spring(): Transition {
    return { duration: duration("--duration-normal"), ease: ease("--ease-spring") };
  },
};
