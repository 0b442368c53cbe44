// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { IslandDrag, type DragWindow } from "./drag";
import { barAlpha, barDistance, barHeight, barLayout, smoothBands } from "./spectrum";
import { WindowHeightFitter, windowHeightFor } from "./sizing";
import { formatElapsed, shortenMessage } from "./text";

describe("error shortening", () => {
  const a44 = "a".repeat(44);
  it.each([
    ["spaces only", "   \n\t", "FALLBACK"],
    ["trimmed", "  boom  ", "boom"],
    ["44 units whole", a44, a44],
    ["45 units cut", `${a44}b`, `${a44}...`],
    ["a pair across the cut stays whole", `${"a".repeat(43)}😀tail`, `${"a".repeat(43)}...`],
    ["a pair before the cut is kept", `${"a".repeat(42)}😀tail`, `${"a".repeat(42)}😀...`],
  ])("%s", (_name, message, shown) => {
    expect(shortenMessage(message, "FALLBACK")).toBe(shown);
  });
});

describe("elapsed counter", () => {
  it.each([
    [0, "0:00"],
    [59, "0:59"],
    [60, "1:00"],
    [75, "1:15"],
    [600, "10:00"],
    [6000, "100:00"],
  ])("%i s -> %s", (seconds, shown) => {
    expect(formatElapsed(seconds)).toBe(shown);
  });
});

describe("spectrum bars", () => {
  it.each([
    [180, 40, 20, 1],
    [60, 13, 6, 1.75],
    [4, 0, 0, 3],
  ])("a pill %i px wide draws %i bars", (width, count, half, x0) => {
    expect(barLayout(width)).toEqual({ count, half, x0 });
  });

  it("mirrors distances around the middle, the odd bar on the right", () => {
    expect(Array.from({ length: 13 }, (_, d) => barDistance(d, 6))).toEqual([5, 4, 3, 2, 1, 0, 0, 1, 2, 3, 4, 5, 6]);
  });

  it("draws silence as 2 px bars at the base alpha", () => {
    const zeros = new Array(24).fill(0);
    for (let i = 0; i <= 20; i++) expect(barHeight(i, 20, zeros)).toBe(2);
    expect(barAlpha(2)).toBeCloseTo(0.3 + (2 / 14) * 0.55, 12);
  });

  it("puts low bands in the middle, high bands outside, tapered", () => {
    const ramp = Array.from({ length: 24 }, (_, i) => (i === 0 ? 1 : i === 23 ? 1 : 0));
    expect(barHeight(0, 20, ramp)).toBe(14);
    expect(barHeight(20, 20, ramp)).toBeCloseTo(14 * 0.4, 12);
    expect(barHeight(10, 20, ramp)).toBe(2);
  });

  it("moves a quarter of the way per frame with the level's gain", () => {
    const band = [1, ...new Array(23).fill(0)];
    let s: number[] = [];
    for (let frame = 1; frame <= 5; frame++) {
      s = smoothBands(s, band, 0);
      expect(s[0]).toBeCloseTo(0.6 * (1 - 0.75 ** frame), 12);
    }
    expect(smoothBands([], band, 0)[0]).toBeCloseTo(0.15, 12);
    expect(smoothBands([], band, 0.2)[0]).toBeCloseTo((0.6 + 0.9) * 0.25, 12);
  });

  it("starts from zeros when the band count changes, and treats junk as silence", () => {
    const s = smoothBands([5, 5, 5], [1, Number.NaN], Number.NaN);
    expect(s).toEqual([0.15, 0]);
    expect(smoothBands([], [], 0)).toEqual([0]);
  });
});

describe("window height", () => {
  it.each([
    [30, 44],
    [36, 44],
    [100.2, 109],
    [88, 96],
    [492, 500],
    [600, 500],
  ])("content %f -> %i", (content, height) => {
    expect(windowHeightFor(content)).toBe(height);
  });

  it("resizes once per height, and again after a show reset the window", () => {
    vi.useFakeTimers();
    let report: (h: number) => void = () => {};
    class Observer {
      constructor(private cb: ResizeObserverCallback) {}
      observe(el: Element) {
        report = (h) => this.cb([{ target: el, borderBoxSize: [{ blockSize: h, inlineSize: 420 }] } as unknown as ResizeObserverEntry], this as never);
      }
      unobserve() {}
      disconnect() {}
    }
    vi.stubGlobal("ResizeObserver", Observer);
    const sizes: Array<[number, number]> = [];
    const fitter = new WindowHeightFitter(async (w, h) => void sizes.push([w, h]));
    const el = document.createElement("div");
    let height = 50;
    el.getBoundingClientRect = () => ({ height }) as DOMRect;
    const stop = fitter.observe(el);
    report(50);
    report(50.4);
    report(50.4);
    // A show: the content is measured in the next frame, whatever the observer reports.
    fitter.refit();
    height = 54;
    vi.advanceTimersToNextFrame();
    report(80);
    fitter.refit();
    stop();
    vi.advanceTimersToNextFrame();
    vi.unstubAllGlobals();
    vi.useRealTimers();
    expect(sizes).toEqual([
      [428, 58],
      [428, 59],
      [428, 62],
      [428, 88],
    ]);
  });

  it("asks again after a refused resize", async () => {
    const sizes: number[] = [];
    let refuse = true;
    const fitter = new WindowHeightFitter((_w, h) => {
      sizes.push(h);
      return refuse ? Promise.reject("no") : Promise.resolve();
    });
    fitter.fit(50);
    await Promise.resolve();
    await Promise.resolve();
    refuse = false;
    fitter.fit(50);
    expect(sizes).toEqual([58, 58]);
  });
});

describe("dragging", () => {
  let root: HTMLDivElement;
  let button: HTMLButtonElement;
  let win: { starts: number; captures: number; start: () => Promise<void>; capture: () => Promise<unknown> };
  let marks: boolean[];
  let drag: IslandDrag;
  let warn: ReturnType<typeof vi.spyOn>;

  const press = (target: Element, x = 10, y = 10, button = 0) =>
    target.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, clientX: x, clientY: y, button }));
  const move = (x: number, y: number) => window.dispatchEvent(new MouseEvent("mousemove", { clientX: x, clientY: y }));
  const up = () => window.dispatchEvent(new MouseEvent("mouseup", {}));
  const flush = () => vi.advanceTimersByTimeAsync(0);

  beforeEach(() => {
    vi.useFakeTimers();
    document.body.innerHTML = `<div class="dynamic-island"><div class="command-actions"><button class="command-btn interactive"><span class="kbd">↵</span></button></div></div>`;
    root = document.querySelector(".dynamic-island")!;
    button = document.querySelector("button")!;
    marks = [];
    win = {
      starts: 0,
      captures: 0,
      start: () => Promise.resolve(),
      capture: () => Promise.resolve(null),
    };
    const port: DragWindow = {
      startDragging: () => (win.starts++, win.start()),
      captureLayout: () => (win.captures++, win.capture()),
    };
    drag = new IslandDrag(port, (m) => marks.push(m));
    root.addEventListener("mousedown", (e) => drag.press(e));
    warn = vi.spyOn(console, "warn").mockImplementation(() => {});
  });
  afterEach(() => {
    drag.dispose();
    vi.useRealTimers();
    warn.mockRestore();
  });

  it.each([
    ["a 3 px press is a click", () => (press(root), move(12, 12), up())],
    ["a press on a command button", () => (press(button.querySelector(".kbd")!), move(40, 40))],
    ["a secondary press", () => (press(root, 10, 10, 2), move(40, 40))],
    ["a move after the release", () => (press(root), up(), move(40, 40))],
  ])("%s starts no drag", async (_name, act) => {
    act();
    await vi.advanceTimersByTimeAsync(1000);
    expect([win.starts, win.captures, marks]).toEqual([0, 0, []]);
  });

  it("starts at 4 px; a drag in which the window never moved ends 250 ms after the request settled", async () => {
    let settle!: () => void;
    win.start = () => new Promise<void>((r) => (settle = r));
    press(root);
    move(10, 14);
    move(30, 30);
    expect([win.starts, marks]).toEqual([1, [true]]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(marks).toEqual([true]);
    settle();
    await vi.advanceTimersByTimeAsync(249);
    expect(marks).toEqual([true]);
    await vi.advanceTimersByTimeAsync(1);
    expect([win.captures, marks]).toEqual([0, [true, false]]);
  });

  it("captures once, 180 ms after the last move of a finished drag", async () => {
    press(root);
    move(20, 20);
    await flush();
    for (let i = 0; i < 4; i++) {
      drag.moved();
      await vi.advanceTimersByTimeAsync(100);
    }
    drag.ended();
    await vi.advanceTimersByTimeAsync(79);
    expect(win.captures).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(win.captures).toBe(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect([win.captures, marks]).toEqual([1, [true, false]]);
  });

  it("a pause mid-drag saves nothing until the button is released", async () => {
    press(root);
    move(20, 20);
    await flush();
    drag.moved();
    await vi.advanceTimersByTimeAsync(2000);
    expect([win.captures, marks]).toEqual([0, [true]]);
    drag.moved();
    await vi.advanceTimersByTimeAsync(500);
    drag.ended();
    await flush();
    expect([win.captures, marks]).toEqual([1, [true, false]]);
  });

  it.each([
    ["known before the drag", true],
    ["learnt while the drag waits for it", false],
  ])("without the release notice (%s) a drag is saved 180 ms after its last move", async (_name, before) => {
    if (before) drag.releaseUnheard();
    press(root);
    move(20, 20);
    await flush();
    drag.moved();
    await vi.advanceTimersByTimeAsync(500);
    if (!before) {
      expect(win.captures).toBe(0);
      drag.releaseUnheard();
      await flush();
    }
    expect([win.captures, marks]).toEqual([1, [true, false]]);
    // The next drag does not wait for a release either.
    press(root);
    move(20, 20);
    await flush();
    drag.moved();
    await vi.advanceTimersByTimeAsync(180);
    expect([win.captures, marks]).toEqual([2, [true, false, true, false]]);
  });

  it("ignores moves while no drag is under way", async () => {
    drag.moved();
    drag.ended();
    await vi.advanceTimersByTimeAsync(1000);
    expect(win.captures).toBe(0);
  });

  it.each([
    ["a refused drag", "start", "Failed to drag island window:"],
    ["a failed capture", "capture", "Failed to persist island layout:"],
  ])("%s warns and clears the mark", async (_name, which, line) => {
    if (which === "start") win.start = () => Promise.reject("nope");
    else win.capture = () => Promise.reject("disk full");
    press(root);
    move(20, 20);
    await flush();
    drag.moved();
    drag.ended();
    await vi.advanceTimersByTimeAsync(1000);
    expect(warn).toHaveBeenCalledWith(line, which === "start" ? "nope" : "disk full");
    expect(marks).toEqual([true, false]);
    expect(win.captures).toBe(which === "start" ? 0 : 1);
  });
});
