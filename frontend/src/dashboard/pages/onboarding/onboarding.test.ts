import { describe, expect, it } from "vitest";
import { guideKeyLabel } from "../../../shared/keys";
import { bottomRow, keyFamily } from "./keys";
import { BAR_MAX_PX, BAR_MIN_PX, easeBars, restingBars } from "./meter";

// A small seeded generator, so a run is repeatable.
function seeded(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

describe("microphone bars", () => {
  const run = (rms: number, steps: number, start = restingBars()) => {
    const random = seeded(7);
    let h = start;
    for (let i = 0; i < steps; i++) h = easeBars(h, rms, random);
    return h;
  };

  it.each<[number, number, number]>([
    [0, BAR_MIN_PX, BAR_MIN_PX],
    [0.14, BAR_MAX_PX, BAR_MAX_PX],
    [1, BAR_MAX_PX, BAR_MAX_PX],
  ])("rms %d converges to %i px", (rms, low, high) => {
    const from = rms === 0 ? restingBars().map(() => BAR_MAX_PX) : restingBars();
    for (const h of run(rms, 40, from)) {
      expect(h).toBeGreaterThanOrEqual(low - 0.01);
      expect(h).toBeLessThanOrEqual(high + 0.01);
    }
  });

  it("one step moves each bar 35 % of the way to its own target", () => {
    const draws = [0, 0.5, 0.999];
    let i = 0;
    const random = () => draws[i++ % draws.length];
    const rms = 0.05; // targets 20, 23 and 25.994 px
    const next = easeBars([4, 4, 4], rms, random);
    expect(next.map((h) => +h.toFixed(4))).toEqual([9.6, 10.65, 11.6979]);
  });

  it("a mid level keeps the bars apart and inside the meter", () => {
    const h = run(0.08, 20);
    expect(new Set(h.map((x) => x.toFixed(3))).size).toBeGreaterThan(1);
    for (const x of h) expect(x).toBeGreaterThanOrEqual(32 * 0.99);
  });
});

describe("key labels", () => {
  it.each<[string, string, string]>([
    ["AltRight", "Right Option ⌥", "Right Alt"],
    ["ControlLeft", "Left Control ⌃", "Left Ctrl"],
    ["MetaLeft", "Left Command ⌘", "Win"],
    ["AltAny", "AltAny", "AltAny"],
    ["CapsLock", "CapsLock", "CapsLock"],
  ])("%s", (code, mac, other) => {
    expect([guideKeyLabel(code, true), guideKeyLabel(code, false)]).toEqual([mac, other]);
  });
});

describe("keyboard picture, bottom row", () => {
  const row = (trigger: string, mac: boolean, pressed: boolean) =>
    bottomRow(trigger, mac, pressed).map((k) => (k.className.includes("highlighted") ? `[${k.label}]` : k.label)).join(" | ");

  it.each<[string, boolean, string, string]>([
    ["AltRight", true, "⌃ Ctrl | ⌥ Option | ⌘ Cmd | Space | ⌘ Cmd | ⌥ Option", "⌃ Ctrl | [⌥ Option] | ⌘ Cmd | Space | ⌘ Cmd | [⌥ Option]"],
    ["ControlLeft", true, "⌃ Ctrl | ⌃ Ctrl | ⌘ Cmd | Space | ⌘ Cmd | ⌃ Ctrl", "⌃ Ctrl | [⌃ Ctrl] | ⌘ Cmd | Space | ⌘ Cmd | [⌃ Ctrl]"],
    ["MetaLeft", true, "⌃ Ctrl | ⌘ Cmd | ⌘ Cmd | Space | ⌘ Cmd | ⌘ Cmd", "⌃ Ctrl | [⌘ Cmd] | [⌘ Cmd] | Space | [⌘ Cmd] | [⌘ Cmd]"],
    ["Space", true, "⌃ Ctrl | ⌥ Option | ⌘ Cmd | Space | ⌘ Cmd | ⌥ Option", "⌃ Ctrl | ⌥ Option | ⌘ Cmd | Space | ⌘ Cmd | ⌥ Option"],
    ["ShiftLeft", true, "⌃ Ctrl | ⌥ Option | ⌘ Cmd | Space | ⌘ Cmd | ⌥ Option", "⌃ Ctrl | ⌥ Option | ⌘ Cmd | Space | ⌘ Cmd | ⌥ Option"],
    ["AltRight", false, "Ctrl | Win | Alt | Space | Alt | Ctrl", "Ctrl | Win | [Alt] | Space | [Alt] | Ctrl"],
    ["ControlRight", false, "Ctrl | Win | Ctrl | Space | Ctrl | Ctrl", "[Ctrl] | Win | [Ctrl] | Space | [Ctrl] | [Ctrl]"],
    ["MetaLeft", false, "Ctrl | Win | Win | Space | Alt | Ctrl", "Ctrl | [Win] | [Win] | Space | Alt | Ctrl"],
    ["AltAny", false, "Ctrl | Win | Alt | Space | Alt | Ctrl", "Ctrl | Win | Alt | Space | Alt | Ctrl"],
    ["F5", false, "Ctrl | Win | Alt | Space | Alt | Ctrl", "Ctrl | Win | Alt | Space | Alt | Ctrl"],
  ])("%s, mac %s", (trigger, mac, idle, held) => {
    expect(row(trigger, mac, false)).toBe(idle);
    expect(row(trigger, mac, true)).toBe(held);
  });

  it("only the space bar is extra wide", () => {
    expect(bottomRow("AltRight", false, false).map((k) => k.className.replace(" highlighted", ""))).toEqual([
      "onboarding-key wide",
      "onboarding-key wide",
      "onboarding-key wide",
      "onboarding-key extra-wide",
      "onboarding-key wide",
      "onboarding-key wide",
    ]);
    expect(keyFamily("Backquote", false)).toBeNull();
  });
});
