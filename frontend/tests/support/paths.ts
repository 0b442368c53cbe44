import { fileURLToPath } from "node:url";

/** Where the page tests' own build of the pages goes (apart from dist/, which the native build embeds). */
export const pagesDir = fileURLToPath(new URL("../../node_modules/.cache/marlune-pages-test", import.meta.url));
export const frontendDir = fileURLToPath(new URL("../..", import.meta.url));
