// @vitest-environment jsdom
// The island page against a fake bridge: native event sequences and what the page then shows,
// its timers, keys and commands, in both languages.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Delivery, Internals } from "../bridge";
import i18n from "../i18n";
import { DynamicIsland } from "./DynamicIsland";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

class FakeBridge implements Internals {
  label = "island";
  invoked: Array<[string, Record<string, unknown>]> = [];
  shell: Array<[string, string, Record<string, unknown>]> = [];
  settings: unknown = { hotkey_trigger: "AltRight" };
  private callbacks = new Map<number, (d: Delivery) => void>();
  private listeners: Array<{ event: string; id: number }> = [];
  private next = 1;
  invoke(command: string, args: Record<string, unknown>) {
    this.invoked.push([command, args]);
    return command === "get_settings" ? Promise.resolve(this.settings) : Promise.resolve(null);
  }
  call(family: string, operation: string, args: Record<string, unknown>) {
    this.shell.push([family, operation, args]);
    if (family === "event" && operation === "listen") this.listeners.push({ event: String(args.event), id: Number(args.handler) });
    if (family === "event" && operation === "unlisten") this.listeners = this.listeners.filter((l) => l.id !== args.eventId);
    return Promise.resolve(null);
  }
  registerCallback(fn: (d: Delivery) => void) {
    const id = this.next++;
    this.callbacks.set(id, fn);
    return id;
  }
  unregisterCallback(id: number) {
    this.callbacks.delete(id);
  }
  deliver() {}
  emit(event: string, payload: unknown = null) {
    for (const l of this.listeners.filter((x) => x.event === event)) this.callbacks.get(l.id)?.({ event, id: l.id, payload });
  }
  listening(event: string) {
    return this.listeners.filter((l) => l.event === event).length;
  }
  commands() {
    return this.invoked.map(([c]) => c).filter((c) => c !== "get_settings");
  }
}

class FakeResizeObserver {
  observe() {}
  unobserve() {}
  disconnect() {}
}

let bridge: FakeBridge;
let container: HTMLDivElement;
let root: Root;

const island = () => container.querySelector(".dynamic-island")!;
const text = (sel: string) => island().querySelector(sel)?.textContent ?? null;
const all = (sel: string) => Array.from(island().querySelectorAll(sel)).map((e) => e.textContent);
const emit = (event: string, payload: unknown = null) => act(async () => bridge.emit(event, payload));
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const key = (k: string) =>
  act(() => {
    const e = new KeyboardEvent("keydown", { key: k, cancelable: true });
    window.dispatchEvent(e);
    return e;
  });

async function mount(settings: unknown = { hotkey_trigger: "AltRight" }) {
  bridge = new FakeBridge();
  bridge.settings = settings;
  window.__MARLUNE_INTERNALS__ = bridge;
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  await act(async () => root.render(<DynamicIsland />));
  await act(() => vi.advanceTimersByTimeAsync(0));
}

beforeEach(async () => {
  vi.useFakeTimers();
  vi.stubGlobal("ResizeObserver", FakeResizeObserver);
  HTMLCanvasElement.prototype.getContext = (() => null) as never;
  await i18n.changeLanguage("en");
  await mount();
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
  delete (window as { __MARLUNE_INTERNALS__?: unknown }).__MARLUNE_INTERNALS__;
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

type Step = [event: string, payload?: unknown];
const ctx = (category: string) => ({ window_info: { process_name: "Code", window_title: "x" }, category });
const command = (source: string, preview: string | null) => ({
  has_target_text: preview !== null,
  target_source: source,
  target_text_preview: preview,
});
const long45 = `${"错".repeat(44)}x`;

interface Shown {
  state: string;
  phase?: string; // translation key
  primary?: string | null;
  warning?: boolean;
  hint?: string | null; // translation key
  badges?: string[]; // translation keys, or literal texts prefixed with "="
  target?: string | null;
  notice?: [title: string, subtitle: string]; // keys, or "=" literal texts
}

const cases: Array<[string, Step[], Shown]> = [
  ["idle at start", [], { state: "idle" }],
  ["recording", [["recording-started"]], { state: "recording", phase: "island.phase.listening", primary: null, hint: "island.hint.listening", badges: ["=0:00"] }],
  [
    "recording with a context and partials that replace each other",
    [["recording-started"], ["context-detected", ctx("Email")], ["transcription-streaming", "he"], ["transcription-streaming", "hello world"]],
    { state: "recording", phase: "island.phase.realtime", primary: "hello world", hint: null, badges: ["island.category.Email", "=0:00"] },
  ],
  [
    "long recording, a Code context shows General",
    [["recording-started"], ["context-detected", ctx("Code")], ["long-record-started"]],
    { state: "recording", badges: ["island.category.General", "island.longRecord", "=0:00"] },
  ],
  ["processing without partials", [["recording-started"], ["processing-started"]], { state: "processing", phase: "island.phase.processing", primary: null, hint: "island.hint.processingAudio", badges: ["=0:00"] }],
  ["processing keeps the partials", [["recording-started"], ["transcription-streaming", "so far"], ["processing-started"]], { state: "processing", primary: "so far", hint: null }],
  ["transcribed", [["recording-started"], ["processing-started"], ["transcription-done", "raw words"]], { state: "transcribing", phase: "island.phase.transcribed", primary: "raw words", hint: null, badges: ["=0:00"] }],
  ["polishing pieces join", [["recording-started"], ["polish-streaming", "Hel"], ["polish-streaming", "lo"]], { state: "polishing", phase: "island.phase.polishing", primary: "Hello", hint: null }],
  ["polishing before the first piece", [["recording-started"], ["transcription-done", "x"], ["polish-streaming", ""]], { state: "polishing", primary: null, hint: "island.hint.polishingText" }],
  [
    "inserted",
    [["recording-started"], ["context-detected", ctx("Chat")], ["polish-done", "Hello."], ["injection-done", { success: true, message: null }]],
    { state: "done", phase: "island.phase.inserted", primary: "Hello.", warning: false, badges: ["island.category.Chat"] },
  ],
  [
    "insert failed",
    [["recording-started"], ["polish-done", "Hello."], ["injection-done", { success: false, message: "已生成文字，但未能插入当前输入框" }]],
    { state: "injection-failed", phase: "island.phase.insertFailed", primary: "Hello.", warning: true, badges: [] },
  ],
  [
    "command on selected text",
    [["command-mode-started", command("selected_text", "the selection")], ["recording-started"]],
    { state: "command-recording", phase: "island.phase.command", primary: null, hint: "island.hint.commandSelected", target: "the selection", badges: ["=0:00"] },
  ],
  ["command without a target", [["command-mode-started", command("", null)], ["recording-started"]], { state: "command-recording", hint: "island.hint.commandGeneral", target: null }],
  ["command with partials", [["command-mode-started", command("", null)], ["recording-started"], ["transcription-streaming", "make it"]], { state: "command-recording", primary: "make it", hint: null }],
  [
    "command executing",
    [["command-mode-started", command("selected_text", "sel")], ["recording-started"], ["processing-started"], ["command-executing"]],
    { state: "command-executing", phase: "island.phase.generating", primary: null, hint: "island.hint.generating", target: "sel", badges: ["=0:00"] },
  ],
  [
    "a second start without a new command is a dictation",
    [["command-mode-started", command("", null)], ["recording-started"], ["recording-started"]],
    { state: "recording" },
  ],
  [
    "a failed command start does not make the next dictation a command",
    [["command-mode-started", command("", null)], ["recording-error", "no mic"], ["recording-started"]],
    { state: "recording" },
  ],
  [
    "accepted command shows its result",
    [["command-mode-started", command("", null)], ["recording-started"], ["command-result", { result_text: "Done text", raw_command: "write", intent: "command", target_type: "new_content" }], ["command-accepted"], ["injection-done", { success: true, message: null }]],
    { state: "done", phase: "island.phase.inserted", primary: "Done text" },
  ],
  [
    "a failed command paste shows the result, not the instruction",
    [["command-mode-started", command("", null)], ["recording-started"], ["polish-done", "write a mail"], ["command-result", { result_text: "Dear Ann", raw_command: "write a mail", intent: "command", target_type: "new_content" }], ["injection-done", { success: false, message: "x" }]],
    { state: "injection-failed", primary: "Dear Ann", warning: true },
  ],
  ["error", [["recording-started"], ["recording-error", "  Network down  "]], { state: "error", notice: ["island.errorTitle", "=Network down"] }],
  ["error of spaces", [["recording-error", "   "]], { state: "error", notice: ["island.errorTitle", "island.errorFallback"] }],
  ["long error", [["recording-error", long45]], { state: "error", notice: ["island.errorTitle", `=${"错".repeat(44)}...`] }],
  ["no speech", [["recording-started"], ["no-speech-detected"]], { state: "no-speech", notice: ["island.noSpeechTitle", "island.noSpeechSubtitle"] }],
  ["busy", [["still-processing"]], { state: "busy", notice: ["island.busyTitle", "island.busySubtitle"] }],
  ["blocked with a reason", [["recording-blocked", "当前不在输入场景"]], { state: "blocked", notice: ["island.blockedTitle", "=当前不在输入场景"] }],
  ["blocked without one", [["recording-blocked", ""]], { state: "blocked", notice: ["island.blockedTitle", "island.blockedSubtitle"] }],
  ["cancelled", [["recording-started"], ["transcription-streaming", "x"], ["recording-cancelled"]], { state: "idle" }],
  ["command cancelled", [["command-mode-started", command("", null)], ["recording-started"], ["command-mode-cancelled"]], { state: "idle" }],
  ["command discarded", [["command-mode-started", command("", null)], ["recording-started"], ["command-result", { result_text: "r", raw_command: "c", intent: "command", target_type: "new_content" }], ["command-discarded"]], { state: "idle" }],
];

describe.each(["en", "zh"])("in %s", (language) => {
  beforeEach(async () => {
    await act(() => i18n.changeLanguage(language));
  });
  const tr = (k: string) => (k.startsWith("=") ? k.slice(1) : i18n.t(k));

  it.each(cases)("%s", async (_name, steps, shown) => {
    for (const [event, payload] of steps) await emit(event, payload ?? null);
    expect(island().className).toBe(`dynamic-island ${shown.state}`);
    if (shown.state === "idle") expect(text(".idle-text")).toBe("Marlune");
    if (shown.phase) expect(text(".phase-label")).toBe(i18n.t(shown.phase));
    if (shown.primary !== undefined) expect(text(".live-primary")).toBe(shown.primary);
    if (shown.warning !== undefined) expect(island().querySelector(".live-primary")?.classList.contains("warning")).toBe(shown.warning);
    if (shown.hint !== undefined) {
      const hint = shown.state === "command-recording" ? text(".live-action-bar .action-hint-muted") || null : text(".live-status-hint");
      expect(hint).toBe(shown.hint && i18n.t(shown.hint));
    }
    if (shown.badges) expect(all(".live-badges > *")).toEqual(shown.badges.map(tr));
    if (shown.target !== undefined) expect(text(".context-preview-text")).toBe(shown.target);
    if (shown.notice) expect([text(".notice-title"), text(".notice-subtitle")]).toEqual(shown.notice.map(tr));
    else expect(island().querySelector(".island-notice")).toBeNull();
  });

  it("names the fixed texts of the table", async () => {
    await emit("recording-error", " ");
    await emit("context-detected", ctx("Code"));
    const expected = language === "en" ? ["Something went wrong", "General"] : ["出错了", "通用"];
    expect([text(".notice-subtitle"), i18n.t("island.category.Code", { defaultValue: i18n.t("island.category.General") })]).toEqual(expected);
  });
});

describe("command recording", () => {
  it.each([
    [{ hotkey_trigger: "AltRight" }, "Right Alt"],
    [{ hotkey_trigger: "ControlLeft" }, "Left Ctrl"],
    [{ hotkey_trigger: "F5" }, "F5"],
    [null, "Alt"],
  ])("names the configured trigger key %j as the finish key", async (settings, label) => {
    act(() => root.unmount());
    await mount(settings);
    await emit("command-mode-started", command("selected_text", "s"));
    await emit("recording-started");
    await advance(0);
    expect(all(".live-action-bar .kbd")).toEqual([label, "Esc"]);
    expect(text(".live-action-bar")).toContain(i18n.t("island.finishRecording"));
  });

  it("shows the command card with its buttons", async () => {
    await emit("command-mode-started", command("selected_text", "s"));
    await emit("recording-started");
    await emit("command-result", { result_text: "Translated", raw_command: "translate", intent: "command", target_type: "selected_text" });
    expect([text(".command-result-text"), text(".meta-badge-info"), all(".command-btn")]).toEqual(["Translated", "Selected text", ["EscCancel", "↵Insert"]]);
  });
});

describe("timers", () => {
  it.each<[string, Step[], number, string, string]>([
    ["error notice", [["recording-error", "x"]], 3000, "error", "idle"],
    ["no-speech notice", [["no-speech-detected"]], 2000, "no-speech", "idle"],
    ["blocked notice", [["recording-blocked", "r"]], 1500, "blocked", "idle"],
    ["busy notice", [["still-processing"]], 2000, "busy", "processing"],
    ["an event that leaves timers running", [["recording-error", "x"], ["transcription-done", "t"]], 3000, "transcribing", "idle"],
  ])("%s ends after %i ms", async (_name, steps, ms, before, after) => {
    for (const [e, p] of steps) await emit(e, p ?? null);
    await advance(ms - 1);
    expect(island().classList.contains(before)).toBe(true);
    await advance(1);
    expect(island().className).toBe(`dynamic-island ${after}`);
  });

  it("a new start cancels a pending notice", async () => {
    await emit("recording-error", "x");
    await emit("recording-started");
    await advance(5000);
    expect(island().className).toBe("dynamic-island recording");
  });

  it("busy returns to processing with the previous partials or the processing hint", async () => {
    await emit("still-processing");
    await advance(2000);
    expect(text(".live-status-hint")).toBe("Processing audio…");
  });

  it("counts seconds while recording and keeps the count afterwards", async () => {
    await emit("recording-started");
    await advance(75_000);
    expect(text(".time-badge")).toBe("1:15");
    await emit("processing-started");
    await advance(5_000);
    expect(text(".time-badge")).toBe("1:15");
    await emit("recording-started");
    expect(text(".time-badge")).toBe("0:00");
    await advance(1000);
    expect(text(".time-badge")).toBe("0:01");
  });
});

describe("keys and commands", () => {
  const states: Step[][] = [
    [],
    [["recording-started"]],
    [["recording-started"], ["processing-started"]],
    [["recording-error", "x"]],
    [["still-processing"]],
    [["recording-blocked", "r"]],
    [["no-speech-detected"]],
    [["command-mode-started", command("", null)], ["recording-started"], ["command-result", { result_text: "r", raw_command: "c", intent: "command", target_type: "" }]],
    [["polish-done", "p"], ["injection-done", { success: true, message: null }]],
  ];

  it.each(states.map((s) => [s.map(([e]) => e).join(", ") || "idle", s] as const))("Escape resets at once after %s", async (_name, steps) => {
    for (const [e, p] of steps) await emit(e, p ?? null);
    const e = await key("Escape");
    expect(e.defaultPrevented).toBe(true);
    expect(bridge.invoked.filter(([c]) => c === "cancel_all")).toEqual([["cancel_all", {}]]);
    expect(island().className).toBe("dynamic-island idle");
  });

  it("Enter accepts only in the command preview", async () => {
    for (const steps of states) {
      for (const [e, p] of steps) await emit(e, p ?? null);
      const e = await key("Enter");
      expect(e.defaultPrevented).toBe(island().classList.contains("command-preview"));
    }
    expect(bridge.commands()).toEqual(["command_accept"]);
    expect(island().className).toBe("dynamic-island done");
  });

  it("calls its commands with no arguments", async () => {
    await emit("command-mode-started", command("", null));
    await emit("recording-started");
    await emit("command-result", { result_text: "r", raw_command: "c", intent: "command", target_type: "" });
    await act(() => (island().querySelector(".command-btn-accept") as HTMLElement).click());
    await act(() => (island().querySelector(".command-btn-discard") as HTMLElement).click());
    await act(() => island().dispatchEvent(new MouseEvent("dblclick", { bubbles: true })));
    await key("x");
    expect(bridge.invoked.filter(([c]) => c !== "get_settings")).toEqual([
      ["command_accept", {}],
      ["command_discard", {}],
      ["show_dashboard", {}],
    ]);
  });

  it("drags its window and saves the layout once the drag ended", async () => {
    await act(() => island().dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0, clientX: 5, clientY: 5 })));
    await act(() => window.dispatchEvent(new MouseEvent("mousemove", { clientX: 5, clientY: 9 })));
    expect(island().classList.contains("is-dragging")).toBe(true);
    await emit("window://moved", { x: 10, y: 10 });
    await emit("window://drag-ended");
    await advance(180);
    expect(bridge.shell.filter(([f, op]) => f === "window" && op === "start_dragging")).toHaveLength(1);
    expect(bridge.invoked.filter(([c]) => c === "capture_island_layout_from_window")).toEqual([["capture_island_layout_from_window", {}]]);
    expect(island().classList.contains("is-dragging")).toBe(false);
  });

  it("subscribes to its events once and drops them at unmount", async () => {
    for (const e of ["recording-started", "audio-visualizer-update", "command-discarded", "window://moved", "window://drag-ended"]) expect(bridge.listening(e)).toBe(1);
    expect(bridge.listening("recording-stopped") + bridge.listening("history-added")).toBe(0);
    // The shell holds the island's events until the page says so, after its last listener.
    const announced = bridge.shell.findIndex(([f, op]) => f === "event" && op === "listening");
    const lastListen = bridge.shell.map(([f, op, a]) => f === "event" && op === "listen" && a.event !== "window://moved" && a.event !== "window://drag-ended").lastIndexOf(true);
    expect(bridge.shell.filter(([f, op]) => f === "event" && op === "listening")).toEqual([["event", "listening", {}]]);
    expect(announced).toBeGreaterThan(lastListen);
    act(() => root.unmount());
    expect(bridge.listening("recording-started")).toBe(0);
    root = createRoot(container);
  });
});
