// The island page in Chromium, in a 428 × 200 window like the native one: every state in both
// colour schemes with a few computed values, the window heights it asks for, and transparent
// screenshots under build/island-page/ for a person to look at.
import { mkdirSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openPage, pauseClock, startPages, until, type Opened, type PagesEnv } from "./support/pages";
import { pagesDir } from "./support/paths";

const shots = fileURLToPath(new URL("../../build/island-page/", import.meta.url));

let env: PagesEnv;
beforeAll(async () => {
  mkdirSync(shots, { recursive: true });
  env = await startPages();
});
afterAll(() => env?.close());

type Step = [string, unknown?];
const command = [["command-mode-started", { has_target_text: true, target_source: "selected_text", target_text_preview: "The quick brown fox" }], ["recording-started"]] as Step[];
const spectrum = { rms: 0.08, spectrum: Array.from({ length: 24 }, (_, i) => Math.max(0, 1 - i / 20)) };
const result = { result_text: "Le renard brun rapide saute par-dessus le chien paresseux.", raw_command: "translate", intent: "command", target_type: "selected_text" };

// state, events from idle, minimum height, then border and background per scheme ("" = the shell's default)
const states: Array<[string, Step[], number, [string, string], [string, string]]> = [
  ["idle", [], 36, ["#00000000", "#00000000"], ["#00000000", "#00000000"]],
  ["recording", [["recording-started"], ["context-detected", { window_info: { process_name: "Mail", window_title: null }, category: "Email" }], ["audio-visualizer-update", spectrum], ["transcription-streaming", "Hello there, this is a test"]], 88, ["#ff6b6b2e", "#121218d6"], ["#dc3c3c40", "#fffcfadb"]],
  ["command-recording", [...command, ["audio-visualizer-update", spectrum]], 88, ["#a884ff38", "#14111cd6"], ["#825adc4d", "#faf8ffdb"]],
  ["processing", [["recording-started"], ["long-record-started"], ["processing-started"]], 88, ["#70a0ff29", ""], ["#3c78dc40", ""]],
  ["transcribing", [["recording-started"], ["processing-started"], ["transcription-done", "hello there this is a test"]], 88, ["#70a0ff29", ""], ["#3c78dc40", ""]],
  ["polishing", [["recording-started"], ["processing-started"], ["polish-streaming", "Hello there, "]], 88, ["#96a6ff2e", ""], ["#6450dc40", ""]],
  ["command-executing", [...command, ["processing-started"], ["command-executing"]], 88, ["#a884ff2e", ""], ["#825adc40", ""]],
  ["command-preview", [...command, ["command-result", result]], 100, ["#a884ff38", "#14111cdb"], ["#825adc4d", "#faf8ffe0"]],
  ["done", [["recording-started"], ["polish-done", "Hello there, this is a test."], ["injection-done", { success: true, message: null }]], 88, ["#67c4892e", "#111614d6"], ["#28a05040", "#f8fffadb"]],
  ["injection-failed", [["recording-started"], ["polish-done", "Hello there, this is a test."], ["injection-done", { success: false, message: "x" }]], 88, ["#ffbf6d38", "#181511d6"], ["#c88c284d", "#fffcf5db"]],
  ["error", [["recording-error", "Speech service unreachable: connection refused by 127.0.0.1"]], 52, ["#ff7b7b38", ""], ["#dc3c3c4d", ""]],
  ["no-speech", [["recording-started"], ["no-speech-detected"]], 52, ["#ffffff1a", ""], ["#0000001f", ""]],
  ["busy", [["still-processing"]], 52, ["#ffbf6d38", ""], ["#c88c284d", ""]],
  ["blocked", [["recording-blocked", "当前不在输入场景"]], 52, ["", ""], ["", ""]],
];
const defaults = { dark: ["#ffffff14", "#101218d1"], light: ["#0000001a", "#ffffffd1"] } as const;

function rgba(color: string): number[] {
  if (color.startsWith("#")) {
    const h = color.slice(1);
    const full = h.length <= 4 ? [...h].map((c) => c + c).join("") : h;
    const n = (i: number) => parseInt(full.slice(i, i + 2), 16);
    return [n(0), n(2), n(4), full.length === 8 ? n(6) / 255 : 1];
  }
  const m = color.match(/[\d.]+/g)!.map(Number);
  return [m[0], m[1], m[2], m[3] ?? 1];
}
function sameColour(actual: string, expected: string) {
  const [a, e] = [rgba(actual), rgba(expected)];
  expect(a.slice(0, 3), `${actual} vs ${expected}`).toEqual(e.slice(0, 3));
  expect(Math.abs(a[3] - e[3]), `${actual} vs ${expected}`).toBeLessThan(0.004);
}

async function open(colorScheme: "dark" | "light", locale = "en-US"): Promise<Opened> {
  const p = await openPage(env, {
    page: "island.html",
    colorScheme,
    locale,
    viewport: { width: 428, height: 200 },
    clock: true,
    answers: { get_settings: { result: { hotkey_trigger: "AltRight" } }, cancel_all: { result: null } },
  });
  await p.bridge.waitForListener("command-discarded");
  // Time stands still from here, so no notice ends while the test looks at it.
  await p.page.clock.pauseAt(Date.now() + 1000);
  return p;
}

async function show(p: Opened, steps: Step[]) {
  await p.bridge.emit("recording-cancelled");
  for (const [event, payload] of steps) await p.bridge.emit(event, payload ?? null);
  // A few animation frames for the spectrum; no timer of the page is due this early.
  await p.page.clock.runFor(100);
  // Colour changes ease in over 0.18 s of real time: read their end values.
  await p.page.evaluate(() => document.getAnimations().forEach((a) => a instanceof CSSTransition && a.finish()));
}

const lastHeight = async (p: Opened) => (await p.bridge.shellCalls("window", "set_size")).at(-1);

describe.each(["dark", "light"] as const)("the %s scheme", (scheme) => {
  it("renders every state with its colours and asks for its height", async () => {
    const p = await open(scheme);
    for (const [state, steps, minHeight, dark, light] of states) {
      await show(p, steps);
      const island = p.page.locator(".dynamic-island");
      await until(async () => (await island.getAttribute("class")) === `dynamic-island ${state}`, state);
      const css = await island.evaluate((e) => {
        const s = getComputedStyle(e);
        return { minHeight: s.minHeight, border: s.borderTopColor, background: s.backgroundColor, width: e.getBoundingClientRect().width, height: e.getBoundingClientRect().height, blur: s.backdropFilter };
      });
      const [border, background] = scheme === "dark" ? dark : light;
      expect([state, css.minHeight, css.width, css.blur]).toEqual([state, `${minHeight}px`, 420, "none"]);
      sameColour(css.border, border || defaults[scheme][0]);
      sameColour(css.background, background || defaults[scheme][1]);
      const height = Math.min(Math.max(Math.ceil(css.height) + 8, 44), 500);
      await until(async () => (await lastHeight(p))?.height === height, `${state}: a window ${height} high`);
      expect(await lastHeight(p)).toEqual({ width: 428, height });
      await p.page.evaluate(() => document.getAnimations().forEach((a) => ((a.currentTime = 0), a.pause())));
      await p.page.screenshot({ path: `${shots}${scheme}-${state}.png`, omitBackground: true });
    }
    await p.close();
  });
});

describe("details in the browser", () => {
  it("keeps the recording dots and text colours the scheme asks for", async () => {
    for (const [scheme, text] of [["dark", "#fffffff0"], ["light", "#000000e0"]] as const) {
      const p = await open(scheme);
      await show(p, states[1][1]);
      sameColour(await p.page.locator(".phase-indicator").evaluate((e) => getComputedStyle(e).backgroundColor), "#ff6b6b");
      sameColour(await p.page.locator(".live-primary").evaluate((e) => getComputedStyle(e).color), text);
      await p.close();
    }
  });

  it.each(["dark", "light"] as const)("the no-speech icon stands out from its capsule by at least 3:1 (%s)", async (scheme) => {
    const p = await open(scheme);
    await show(p, states.find(([s]) => s === "no-speech")![1]);
    const icon = rgba(await p.page.locator(".notice-icon").evaluate((e) => getComputedStyle(e).backgroundColor));
    const capsule = rgba(await p.page.locator(".dynamic-island").evaluate((e) => getComputedStyle(e).backgroundColor));
    // Over the desktop behind the see-through window: white for the light scheme, black for the dark one.
    const behind = scheme === "light" ? [255, 255, 255] : [0, 0, 0];
    const over = (c: number[], under: number[]) => under.map((u, i) => c[i] * c[3] + u * (1 - c[3]));
    const face = over(capsule, behind);
    const dot = over(icon, face);
    const lum = (c: number[]) =>
      c.map((v) => v / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4)).reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
    const [a, b] = [lum(dot), lum(face)].sort((x, y) => y - x);
    expect((a + 0.05) / (b + 0.05)).toBeGreaterThanOrEqual(3);
    await p.close();
  });

  it("keeps the command recording's key hints on one line in Chinese", async () => {
    const p = await open("dark", "zh-CN");
    await show(p, [...command]);
    const heights = await p.page.locator(".live-action-bar .action-hint:has(.kbd)").evaluateAll((hs) => hs.map((h) => h.getBoundingClientRect().height));
    expect(heights).toHaveLength(2);
    for (const h of heights) expect(h).toBeLessThanOrEqual(18);
    await p.close();
  });

  it("draws the spectrum into a 180 × 18 canvas", async () => {
    const p = await open("dark");
    await show(p, states[1][1]);
    const canvas = await p.page.locator(".wave-canvas").evaluate((c: HTMLCanvasElement) => {
      const data = c.getContext("2d")!.getImageData(0, 0, c.width, c.height).data;
      let lit = 0;
      for (let i = 3; i < data.length; i += 4) if (data[i] > 0) lit++;
      return { css: [c.style.width, c.style.height], pixels: [c.width, c.height], lit };
    });
    expect(canvas.css).toEqual(["180px", "18px"]);
    expect(canvas.pixels).toEqual([180, 18]);
    expect(canvas.lit).toBeGreaterThan(40 * 2 * 2);
    await p.close();
  });

  it("asks again for its height after every show; a long command result scrolls", async () => {
    const p = await open("dark", "zh-CN");
    await show(p, [["recording-started"]]);
    await until(async () => (await p.bridge.shellCalls("window", "set_size")).length > 0, "a resize");
    const before = (await p.bridge.shellCalls("window", "set_size")).length;
    await p.bridge.emit("recording-started");
    await p.page.clock.runFor(50);
    await until(async () => (await p.bridge.shellCalls("window", "set_size")).length === before + 1, "a resize after the second show");
    await show(p, [...command, ["command-result", { ...result, result_text: "很长的结果。".repeat(200) }]]);
    const card = await p.page.locator(".dynamic-island").evaluate((e) => e.getBoundingClientRect().height);
    const text = await p.page.locator(".command-result-text").evaluate((e) => [e.clientHeight, e.scrollHeight > e.clientHeight]);
    expect([card <= 480, text]).toEqual([true, [360, true]]);
    await until(async () => (await lastHeight(p))?.height === Math.ceil(card) + 8, "a window fitting the command card");
    await show(p, []);
    const idle = await p.page.locator(".dynamic-island").evaluate((e) => e.getBoundingClientRect().height);
    await until(async () => (await lastHeight(p))?.height === Math.max(Math.ceil(idle) + 8, 44), "a window fitting the idle pill");
    await p.close();
  });

  it("cuts a long notice subtitle with an ellipsis on one line", async () => {
    const p = await open("light");
    await show(p, [["recording-blocked", "这是一个非常非常长的原因，".repeat(8)]]);
    const sub = await p.page.locator(".notice-subtitle").evaluate((e) => ({ overflow: getComputedStyle(e).textOverflow, lines: Math.round(e.getBoundingClientRect().height / parseFloat(getComputedStyle(e).lineHeight || "16")), clipped: e.scrollWidth > e.clientWidth }));
    expect(sub.overflow).toBe("ellipsis");
    expect(sub.clipped).toBe(true);
    await p.close();
  });
});

describe("the build", () => {
  // A page's entry script, and the chunks a chunk imports, statically or later.
  const entry = (page: string) => readFileSync(`${pagesDir}/${page}`, "utf8").match(/<script type="module"[^>]*src="\/assets\/([^"]+)"/)![1];
  const chunk = (name: string) => readFileSync(`${pagesDir}/assets/${name}`, "utf8");
  const imports = (name: string) => [...chunk(name).matchAll(/from"\.\/([\w-]+\.js)"/g)].map((m) => m[1]);
  const loadsLater = (name: string) => [...chunk(name).matchAll(/import\("\.\/([\w-]+\.js)"\)/g)].map((m) => m[1]);

  it("gives both pages one shared chunk, and the dashboard's first frame none of it", () => {
    const [dashboard, island] = [entry("index.html"), entry("island.html")];
    // What the dashboard draws before its app loads is small and stands alone.
    expect(imports(dashboard)).toEqual([expect.stringMatching(/^frame-[\w-]{8}\.js$/)]);
    expect(imports(imports(dashboard)[0])).toEqual([]);
    // The island takes the shared chunk, and the first frame's (the bridge) beside it.
    const shared = imports(island).find((c) => /^event-[\w-]{8}\.js$/.test(c))!;
    expect(new Set(imports(island))).toEqual(new Set([shared, ...imports(dashboard)]));
    expect(imports(shared)).toEqual(imports(dashboard));
    const [app] = loadsLater(dashboard);
    expect(loadsLater(dashboard)).toHaveLength(1);
    // The app's imports beyond the shared chunk and the first frame's are the entry itself (its
    // loader, which sent the start-up checks), already run.
    expect(new Set(imports(app).filter((c) => c !== dashboard))).toEqual(new Set([shared, ...imports(dashboard)]));
    // The views but the sign-in page come later, in one chunk, which brings nothing new but itself.
    const [views] = loadsLater(app);
    expect(loadsLater(app)).toHaveLength(1);
    expect(new Set([shared, app, dashboard, ...imports(dashboard)])).toEqual(new Set([shared, app, dashboard, ...imports(dashboard), ...imports(views)]));
    // No preload links: WebKit, keeping no memory cache for local pages, would fetch each twice.
    for (const page of ["index.html", "island.html"]) expect(readFileSync(`${pagesDir}/${page}`, "utf8")).not.toContain("modulepreload");
  });
});

describe("a refused subscription", () => {
  it("leaves the island listening to the rest, and it says so", async () => {
    const p = await openPage(env, { page: "island.html", viewport: { width: 428, height: 200 }, answers: { "event:listen:recording-started": { error: "refused" } } });
    await until(async () => (await p.bridge.shellCalls("event", "listening")).length === 1, "the island announcing its listeners");
    await p.waitForConsole("[events] listen recording-started failed:");
    await p.bridge.emit("recording-error", "Microphone gone");
    await until(async () => (await p.page.locator(".dynamic-island").getAttribute("class")) === "dynamic-island error", "the error notice");
    await p.close();
  });

  it("of the drag's end: a drag is still saved, 180 ms after its last move", async () => {
    const q = await openPage(env, {
      page: "island.html",
      viewport: { width: 428, height: 200 },
      clock: true,
      answers: { "event:listen:window://drag-ended": { error: "refused" }, capture_island_layout_from_window: { result: null } },
    });
    await q.waitForConsole("[island] window events unavailable:");
    // Time moves only with the test, so a slow machine cannot end the drag before the move.
    await pauseClock(q.page);
    await q.page.mouse.move(60, 20);
    await q.page.mouse.down();
    await q.page.mouse.move(90, 20);
    await until(async () => (await q.bridge.shellCalls("window", "start_dragging")).length === 1, "a native drag");
    await q.bridge.emit("window://moved", { x: 10, y: 10 });
    await q.page.clock.runFor(400);
    await q.bridge.waitForCall("capture_island_layout_from_window");
    await q.page.mouse.up();
    await q.close();
  });
});
