import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { resolveOrigins } from "./config/origins.ts";

const origins = resolveOrigins(process.env);

export default defineConfig({
  plugins: [react(), tailwindcss()],
  define: {
    "import.meta.env.VITE_BACKEND_ORIGIN": JSON.stringify(origins.backend),
    "import.meta.env.VITE_ENROLMENT_ORIGIN": JSON.stringify(origins.enrolment),
  },
  build: {
    outDir: process.env.QUILLORY_FRONTEND_OUT_DIR || "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    restoreMocks: true,
    // Generous: a loaded machine (the team shares its cores) renders jsdom views slowly.
    testTimeout: 60_000,
    // JOBS caps the workers, as it caps the C++ build.
    maxWorkers: Number(process.env.JOBS) || undefined,
  },
});
