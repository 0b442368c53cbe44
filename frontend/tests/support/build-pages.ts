// Vitest global set-up of the page tests: builds both pages once per run, with the same
// configuration as the product build.
import { build } from "vite";
import { frontendDir, pagesDir } from "./paths";

export default async function setup(): Promise<void> {
  await build({
    root: frontendDir,
    configFile: `${frontendDir}/vite.config.ts`,
    logLevel: "warn",
    build: { outDir: pagesDir, emptyOutDir: true },
  });
}
