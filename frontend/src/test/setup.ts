import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { MotionGlobalConfig } from "motion/react";
import { afterEach } from "vitest";
import { uninstallHost } from "./fakeHost";

// Transitions finish at once so views can be checked without waiting on animation frames.
MotionGlobalConfig.skipAnimations = true;

// jsdom has no media queries; the pages ask for the colour-scheme preference.
if (!window.matchMedia)
  window.matchMedia = (query: string) =>
    ({
      matches: false,
      media: query,
      onchange: null,
      addEventListener() {},
      removeEventListener() {},
      addListener() {},
      removeListener() {},
      dispatchEvent: () => false,
    }) as MediaQueryList;

afterEach(() => {
  cleanup();
  uninstallHost();
  window.localStorage.clear();
});
