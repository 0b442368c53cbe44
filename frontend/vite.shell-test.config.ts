import { defineConfig } from "vite";

// The shell's test page, built apart from the product pages and embedded only in tests.
export default defineConfig({
  root: "shell-test",
  base: "/",
  build: {
    outDir: "../dist-shell-test",
    emptyOutDir: true,
    target: "safari16",
    rollupOptions: { input: { "shell-test": "shell-test/shell-test.html" } },
  },
});
