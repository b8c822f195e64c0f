import { defineConfig } from "vitest/config";

// Browser tests of the built front end in headless Chromium; kept apart from the
// jsdom suites so `vitest run` never picks them up.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.e2e.ts"],
    globalSetup: ["e2e/support/globalSetup.ts"],
    testTimeout: 90_000,
    hookTimeout: 120_000,
    fileParallelism: true,
    maxWorkers: 3,
  },
});
