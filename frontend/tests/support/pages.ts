// Shared set-up of the page tests (Playwright through playwright-core, run by Vitest).
//
//   const env = await startPages();          // beforeAll: a static server + Debian's chromium
//   const p = await openPage(env, { hash: "/login", answers: signedOut() });
//   await p.page.locator(".login-card").waitFor();
//   await p.bridge.emit("auth-user-ready", user);
//   expect(await p.bridge.invoked("auth_start_login")).toEqual([{ provider: "google" }]);
//   await env.close();                       // afterAll
//
// The pages are the ones build-pages.ts built for this run, served from 127.0.0.1 on a free
// port. Each page gets the bridge double of bridge-double.js: it answers each command from
// `answers` (a value, a failure, or hold until release()), records every command and shell
// call, and lets the test emit events to the page's listeners. Chromium is Debian's
// (CHROMIUM overrides the path), started with the flags that suit a machine without a GPU or
// a network. Every wait has a deadline.
import { readFileSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize } from "node:path";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { pagesDir } from "./paths";

export type Answer = { result: unknown } | { error: unknown } | { hold: true };
export type Answers = Record<string, Answer>;

export const CHROMIUM_FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

/** How long any wait of a page test may take before it fails: long, because a loaded machine
 * can take seconds to hand a browser a large file; a broken page still fails. */
export const DEADLINE_MS = 45_000;

const doubleSource = readFileSync(new URL("./bridge-double.js", import.meta.url), "utf8");

const TYPES: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

export interface PagesEnv {
  browser: Browser;
  origin: string;
  close(): Promise<void>;
}

function serve(root: string): Promise<Server> {
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    const file = normalize(join(root, path === "/" ? "index.html" : path));
    if (!file.startsWith(root)) return res.writeHead(403).end();
    try {
      const body = await readFile(file);
      res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

export async function startPages(): Promise<PagesEnv> {
  const server = await serve(pagesDir);
  const { port } = server.address() as AddressInfo;
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium", args: CHROMIUM_FLAGS });
  return {
    browser,
    origin: `http://127.0.0.1:${port}`,
    async close() {
      await browser.close();
      await new Promise((r) => server.close(r));
    },
  };
}

export interface OpenOptions {
  /** "index.html" (the dashboard, default) or "island.html". */
  page?: string;
  /** The route, e.g. "/login"; none opens the page without a fragment. */
  hash?: string;
  /** The window label the page sees; "dashboard" or "island" by default. */
  label?: string;
  locale?: string;
  colorScheme?: "light" | "dark" | "no-preference";
  /** The window's size in CSS pixels (the browser's default when absent). */
  viewport?: { width: number; height: number };
  answers?: Answers;
  /** Installs Playwright's clock before the page loads (at that time, if given), so a test can move time on. */
  clock?: boolean | Date;
  /** Runs before the page loads, e.g. to hold some of its requests. */
  beforeLoad?: (page: Page) => Promise<void>;
}

export interface Opened {
  page: Page;
  context: BridgeContext;
  bridge: BridgeControl;
  /** Text of every console line the page wrote, in order. */
  console: string[];
  /** Waits until `count` console lines containing `text` have been written. */
  waitForConsole(text: string, count?: number): Promise<void>;
  /** Lets the page finish the work that its last events started (tasks and frames, no time). */
  settle(): Promise<void>;
  /** Whether the page's session history holds as many entries as before its scripts ran. */
  historyUnchanged(): Promise<boolean>;
  close(): Promise<void>;
}

type BridgeContext = BrowserContext;

export async function openPage(env: PagesEnv, o: OpenOptions = {}): Promise<Opened> {
  const file = o.page ?? "index.html";
  const context = await env.browser.newContext({
    locale: o.locale ?? "en-US",
    colorScheme: o.colorScheme ?? "dark",
    ...(o.viewport ? { viewport: o.viewport } : {}),
  });
  const page = await context.newPage();
  page.setDefaultTimeout(DEADLINE_MS);
  const lines: string[] = [];
  page.on("console", (m) => lines.push(m.text()));
  const init = { label: o.label ?? (file.startsWith("island") ? "island" : "dashboard"), answers: o.answers ?? {} };
  await page.addInitScript({ content: `(${doubleSource})(${JSON.stringify(init)});` });
  if (o.clock) await page.clock.install(o.clock instanceof Date ? { time: o.clock } : undefined);
  if (o.beforeLoad) await o.beforeLoad(page);
  await page.goto(`${env.origin}/${file}${o.hash === undefined ? "" : `#${o.hash}`}`);
  return {
    page,
    context,
    bridge: new BridgeControl(page),
    console: lines,
    waitForConsole: (text, count = 1) => until(() => lines.filter((l) => l.includes(text)).length >= count, `${count} console line(s) "${text}"`),
    settle: async () => {
      for (let i = 0; i < 3; i++) {
        await page.evaluate(() => new Promise<void>((r) => setTimeout(() => requestAnimationFrame(() => setTimeout(r, 0)), 0)));
      }
    },
    historyUnchanged: () => page.evaluate(() => history.length === window.__bridgeDouble.state.historyAtStart),
    close: () => context.close(),
  };
}

/** Polls `check` until it holds; fails with `what` after the deadline. */
export async function until(check: () => boolean | Promise<boolean>, what: string): Promise<void> {
  const end = Date.now() + DEADLINE_MS;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

/**
 * Stops the page's installed clock (openPage's `clock`) a second ahead, so timers fire only when
 * the test moves time on. Timers then wait too: use no settle() until the clock resumes.
 */
export async function pauseClock(page: Page): Promise<void> {
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
}

/** The test's side of the bridge double. */
export class BridgeControl {
  constructor(private readonly page: Page) {}

  /** The arguments of every call of `command` so far, in order. */
  invoked(command: string): Promise<Array<Record<string, unknown>>> {
    return this.page.evaluate((c) => window.__bridgeDouble.state.invoked.filter((x) => x.command === c).map((x) => x.args), command);
  }
  /** Every command invoked so far, by name, in order. */
  commands(): Promise<string[]> {
    return this.page.evaluate(() => window.__bridgeDouble.state.invoked.map((x) => x.command));
  }
  /** The arguments of every call of a shell operation, e.g. ("opener", "open_url"). */
  shellCalls(family: string, operation: string): Promise<Array<Record<string, unknown>>> {
    return this.page.evaluate(
      ([f, op]) => window.__bridgeDouble.state.shell.filter((x) => x.family === f && x.operation === op).map((x) => x.args),
      [family, operation],
    );
  }
  /** Sets the answer of later calls of `command`. */
  answer(command: string, answer: Answer): Promise<void> {
    return this.page.evaluate(([c, a]) => void (window.__bridgeDouble.state.answers[c as string] = a as Answer), [command, answer] as const);
  }
  /** Answers a held call of `command`: the oldest, or the one at `position` (0 = oldest) among them. */
  release(command: string, answer: { result: unknown } | { error: unknown }, position = 0): Promise<void> {
    return this.page.evaluate(
      ([c, a, i]) => window.__bridgeDouble.release(c as string, a as { result: unknown }, i as number),
      [command, answer, position] as const,
    );
  }
  /** Emits a native event to the page's listeners of that name. */
  emit(event: string, payload: unknown = null): Promise<void> {
    return this.page.evaluate(([e, p]) => window.__bridgeDouble.emit(e as string, p), [event, payload] as const);
  }
  listenerCount(event: string): Promise<number> {
    return this.page.evaluate((e) => window.__bridgeDouble.state.listeners.filter((l) => l.event === e).length, event);
  }
  async waitForCall(command: string, count = 1): Promise<void> {
    await until(async () => (await this.invoked(command)).length >= count, `${count} call(s) of ${command}`);
  }
  async waitForHeld(command: string): Promise<void> {
    await until(() => this.page.evaluate((c) => window.__bridgeDouble.state.held.some((h) => h.command === c), command), `a held ${command}`);
  }
  async waitForListener(event: string): Promise<void> {
    await until(async () => (await this.listenerCount(event)) > 0, `a listener of ${event}`);
  }
}

declare global {
  interface Window {
    __bridgeDouble: {
      state: {
        answers: Answers;
        invoked: Array<{ command: string; args: Record<string, unknown> }>;
        shell: Array<{ family: string; operation: string; args: Record<string, unknown> }>;
        listeners: Array<{ event: string; handler: number }>;
        held: Array<{ command: string }>;
        historyAtStart: number;
      };
      emit(event: string, payload: unknown): void;
      release(command: string, answer: { result: unknown } | { error: unknown }, position?: number): void;
    };
  }
}
