import { availableParallelism } from "node:os";
import { fileURLToPath } from "node:url";
import { createServer, type Plugin } from "vite";
import { defineConfig } from "vitest/config";

// The web site the dashboard links to (terms, privacy); the native build has the same default.
const siteUrl = process.env.MARLUNE_SITE_URL || "https://marlune.app";

// Every module that both pages import (the UI library, the translations, the bridge and the
// shared helpers) goes into one chunk that both pages share.
type ModuleInfo = { id: string; isEntry: boolean; importers: readonly string[]; dynamicImporters: readonly string[] } | null;
function entriesReaching(id: string, info: (id: string) => ModuleInfo): number {
  const seen = new Set([id]);
  const todo = [id];
  let entries = 0;
  while (todo.length > 0) {
    const m = info(todo.pop()!);
    if (m?.isEntry) entries++;
    for (const by of [...(m?.importers ?? []), ...(m?.dynamicImporters ?? [])]) {
      if (!seen.has(by)) seen.add(by), todo.push(by);
    }
  }
  return entries;
}

// Whether the dashboard's entry imports `id` itself, not through the app it loads after the
// first frame: such shared modules go into a small chunk of their own, not the shared one.
function inFirstFrame(id: string, info: (id: string) => ModuleInfo): boolean {
  const seen = new Set([id]);
  const todo = [id];
  while (todo.length > 0) {
    const m = info(todo.pop()!);
    if (m?.isEntry && m.id.endsWith("/index.html")) return true;
    for (const by of m?.importers ?? []) {
      if (!seen.has(by)) seen.add(by), todo.push(by);
    }
  }
  return false;
}

const define = { __MARLUNE_SITE_URL__: JSON.stringify(siteUrl) };

// "virtual:sign-in-page": the sign-in page rendered by the app itself in each language, through
// a server-side load of its modules while the pages build.
function signInPage(): Plugin {
  const id = "\0virtual:sign-in-page";
  let building = false;
  return {
    name: "marlune-sign-in-page",
    configResolved(config) {
      building = config.command === "build";
    },
    resolveId: (source) => (source === "virtual:sign-in-page" ? id : undefined),
    async load(source) {
      if (source !== id) return undefined;
      if (!building) return "export default null;";
      const server = await createServer({
        configFile: false,
        root: fileURLToPath(new URL(".", import.meta.url)),
        define,
        esbuild: { jsx: "automatic" },
        logLevel: "error",
        appType: "custom",
        server: { middlewareMode: true, hmr: false, ws: false },
        optimizeDeps: { noDiscovery: true, include: [] },
      });
      try {
        const { renderSignInPage } = await server.ssrLoadModule("/src/dashboard/signInPage.tsx");
        return `export default ${JSON.stringify({ en: renderSignInPage("en"), zh: renderSignInPage("zh") })};`;
      } finally {
        await server.close();
      }
    },
  };
}

// Both pages go into dist/, which the native build embeds.
export default defineConfig({
  base: "/",
  define,
  plugins: [signInPage()],
  esbuild: { jsx: "automatic" },
  // `npm run dev`: the program loads both pages from here when MARLUNE_DEV_SERVER is set.
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "safari16",
    // No preload links: without a memory cache (the pages are local) WebKit would fetch each
    // preloaded module again when it is imported.
    modulePreload: false,
    rollupOptions: {
      input: { main: "index.html", island: "island.html" },
      onwarn(warning, warn) {
        // The routing library marks itself "use client", which means nothing to a page bundle.
        if (warning.code !== "MODULE_LEVEL_DIRECTIVE") warn(warning);
      },
      output: {
        manualChunks(id, { getModuleInfo }) {
          if (entriesReaching(id, getModuleInfo) <= 1) return undefined;
          return inFirstFrame(id, getModuleInfo) ? "frame" : "event";
        },
      },
    },
  },
  test: {
    // Each page-test file drives its own browser; more of them than half the processors only
    // makes every one slower.
    maxWorkers: Math.max(1, Math.floor(availableParallelism() / 2)),
    projects: [
      { extends: true, test: { name: "unit", include: ["src/**/*.test.{ts,tsx}"] } },
      {
        extends: true,
        test: {
          name: "pages",
          include: ["tests/**/*.test.ts"],
          globalSetup: ["tests/support/build-pages.ts"],
          testTimeout: 180_000,
          hookTimeout: 180_000,
        },
      },
    ],
  },
});
