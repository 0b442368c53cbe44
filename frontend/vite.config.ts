import { defineConfig } from "vitest/config";

// Both pages go into dist/, which the native build embeds.
export default defineConfig({
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "safari16",
    rollupOptions: { input: { main: "index.html", island: "island.html" } },
  },
  test: { include: ["src/**/*.test.ts"] },
});
