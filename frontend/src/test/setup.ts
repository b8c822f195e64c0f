import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { MotionGlobalConfig } from "motion/react";
import { afterEach } from "vitest";
import { uninstallHost } from "./fakeHost";

// Transitions finish at once so views can be checked without waiting on animation frames.
MotionGlobalConfig.skipAnimations = true;

afterEach(() => {
  cleanup();
  uninstallHost();
});
