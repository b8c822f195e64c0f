import { defineConfig } from "vitest/config";
import type { Plugin } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { resolveOrigins } from "./config/origins.ts";

const origins = resolveOrigins(process.env);

// The font packages list a woff2 and a woff file for every face; the web view
// always takes the woff2, so the woff fallbacks are cut from the stylesheet
// (after Tailwind has inlined the font packages) and never reach the build.
function woff2Only(): Plugin {
  return {
    name: "quillory-woff2-only",
    enforce: "pre",
    transform(code, id) {
      if (!id.split("?")[0].endsWith(".css")) return null;
      const out = code.replace(/,\s*url\(\s*['"]?[^)'"]*\.woff['"]?\s*\)\s*format\(\s*['"]woff['"]\s*\)/g, "");
      return out === code ? null : { code: out, map: null };
    },
  };
}

export default defineConfig({
  plugins: [react(), tailwindcss(), woff2Only()],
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
