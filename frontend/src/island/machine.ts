// The island's state machine: what each native event does to the page's values, its four
// timers and the elapsed counter. Plain TypeScript; the view subscribes to its snapshots.

export type IslandState =
  | "idle"
  | "recording"
  | "command-recording"
  | "processing"
  | "transcribing"
  | "polishing"
  | "command-executing"
  | "command-preview"
  | "done"
  | "injection-failed"
  | "error"
  | "no-speech"
  | "busy"
  | "blocked";

export interface AppContext {
  window_info: { process_name: string; window_title: string | null };
  category: string;
}

export interface IslandSnapshot {
  state: IslandState;
  streamingText: string;
  transcript: string;
  polishText: string;
  finalText: string;
  commandResult: string;
  /** The raw error text of "recording-error"; the view shortens it. */
  noticeMessage: string;
  blockedReason: string;
  context: AppContext | null;
  elapsedSeconds: number;
  longRecord: boolean;
  commandMode: boolean;
  pendingCommand: boolean;
  targetSource: string;
  targetType: string;
  targetPreview: string;
  spectrum: number[];
  rms: number;
  /** Counts the events that follow a native show, which resets the window to its nominal size. */
  shows: number;
}

/** Every event the island hears. */
export const ISLAND_EVENTS = [
  "recording-started",
  "recording-cancelled",
  "recording-error",
  "no-speech-detected",
  "processing-started",
  "transcription-streaming",
  "transcription-done",
  "polish-streaming",
  "polish-done",
  "injection-done",
  "context-detected",
  "audio-visualizer-update",
  "still-processing",
  "recording-blocked",
  "long-record-started",
  "command-mode-started",
  "command-mode-cancelled",
  "command-executing",
  "command-result",
  "command-accepted",
  "command-discarded",
] as const;
export type IslandEvent = (typeof ISLAND_EVENTS)[number];

export const NOTICE_ERROR_MS = 3000;
export const NOTICE_NO_SPEECH_MS = 2000;
export const BLOCKED_MS = 1500;
export const BUSY_MS = 2000;

const SPECTRUM_BANDS = 24;

export function initialSnapshot(): IslandSnapshot {
  return {
    state: "idle",
    streamingText: "",
    transcript: "",
    polishText: "",
    finalText: "",
    commandResult: "",
    noticeMessage: "",
    blockedReason: "",
    context: null,
    elapsedSeconds: 0,
    longRecord: false,
    commandMode: false,
    pendingCommand: false,
    targetSource: "",
    targetType: "",
    targetPreview: "",
    spectrum: new Array<number>(SPECTRUM_BANDS).fill(0),
    rms: 0,
    shows: 0,
  };
}

const text = (v: unknown): string => (typeof v === "string" ? v : "");
const record = (v: unknown): Record<string, unknown> =>
  v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};

function appContext(v: unknown): AppContext | null {
  const o = record(v);
  if (typeof o.category !== "string") return null;
  const info = record(o.window_info);
  return {
    window_info: {
      process_name: text(info.process_name),
      window_title: typeof info.window_title === "string" ? info.window_title : null,
    },
    category: o.category,
  };
}

const recordingStates: ReadonlySet<IslandState> = new Set(["recording", "command-recording"]);

export class IslandMachine {
  private s: IslandSnapshot = initialSnapshot();
  private listeners = new Set<() => void>();
  private noticeTimer: ReturnType<typeof setTimeout> | undefined;
  private blockedTimer: ReturnType<typeof setTimeout> | undefined;
  private busyTimer: ReturnType<typeof setTimeout> | undefined;
  private ticker: ReturnType<typeof setInterval> | undefined;

  getSnapshot = (): IslandSnapshot => this.s;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** Cancels every timer; the machine stays usable. */
  dispose(): void {
    this.clearTimers();
    this.stopTicker();
  }

  /** Escape on the island: back to idle at once, whatever the state. */
  escape(): void {
    this.update(this.resetValues());
  }

  handle(event: string, payload: unknown): void {
    switch (event as IslandEvent) {
      case "recording-started": {
        this.clearTimers();
        const command = this.s.pendingCommand;
        this.update({
          ...this.clearedTexts(),
          blockedReason: "",
          noticeMessage: "",
          context: null,
          longRecord: false,
          pendingCommand: false,
          commandMode: command ? this.s.commandMode : false,
          state: command ? "command-recording" : "recording",
          shows: this.s.shows + 1,
        });
        return;
      }
      case "recording-cancelled":
      case "command-mode-cancelled":
      case "command-discarded":
        this.clearTimers();
        this.update(this.resetValues());
        return;
      case "recording-error":
        this.clearTimers();
        // A command start that failed must not turn the next plain dictation into a command.
        this.update({
          longRecord: false,
          pendingCommand: false,
          state: "error",
          noticeMessage: text(payload),
          shows: this.s.shows + 1,
        });
        this.noticeTimer = setTimeout(() => this.update(this.resetValues()), NOTICE_ERROR_MS);
        return;
      case "no-speech-detected":
        this.clearTimers();
        this.update({ longRecord: false, commandMode: false, state: "no-speech" });
        this.noticeTimer = setTimeout(() => this.update(this.resetValues()), NOTICE_NO_SPEECH_MS);
        return;
      case "processing-started":
        this.update({ state: "processing", transcript: "", polishText: "" });
        return;
      case "transcription-streaming":
        this.update({ streamingText: text(payload) });
        return;
      case "transcription-done":
        this.update({ transcript: text(payload), state: "transcribing" });
        return;
      case "polish-streaming":
        this.update({ polishText: this.s.polishText + text(payload), state: "polishing" });
        return;
      case "polish-done":
        this.update({ finalText: text(payload), polishText: text(payload), state: "polishing" });
        return;
      case "injection-done":
        this.clearTimers();
        this.update({ state: record(payload).success === true ? "done" : "injection-failed" });
        return;
      case "context-detected":
        this.update({ context: appContext(payload) });
        return;
      case "audio-visualizer-update": {
        const o = record(payload);
        const spectrum = Array.isArray(o.spectrum) ? o.spectrum.map((v) => (typeof v === "number" ? v : 0)) : [];
        this.update({ spectrum, rms: typeof o.rms === "number" ? o.rms : 0 });
        return;
      }
      case "still-processing":
        this.clearTimers();
        this.update({ state: "busy", shows: this.s.shows + 1 });
        this.busyTimer = setTimeout(() => this.update({ state: "processing" }), BUSY_MS);
        return;
      case "recording-blocked":
        this.clearTimers();
        this.update({ state: "blocked", blockedReason: text(payload), shows: this.s.shows + 1 });
        this.blockedTimer = setTimeout(() => this.update(this.resetValues()), BLOCKED_MS);
        return;
      case "long-record-started":
        this.update({ longRecord: true });
        return;
      case "command-mode-started": {
        this.clearTimers();
        const o = record(payload);
        this.update({
          ...this.clearedTexts(),
          commandMode: true,
          pendingCommand: true,
          targetSource: text(o.target_source),
          targetType: text(o.target_source),
          targetPreview: text(o.target_text_preview),
        });
        return;
      }
      case "command-executing":
        this.update({ state: "command-executing" });
        return;
      case "command-result": {
        this.clearTimers();
        const o = record(payload);
        const result = text(o.result_text);
        // The result is what gets inserted: a failed paste must show it, not the instruction.
        this.update({ commandResult: result, finalText: result, targetType: text(o.target_type), state: "command-preview" });
        return;
      }
      case "command-accepted":
        this.clearTimers();
        this.update({ commandMode: false, state: "done", finalText: this.s.commandResult });
        return;
    }
  }

  private clearedTexts(): Partial<IslandSnapshot> {
    return { streamingText: "", transcript: "", polishText: "", finalText: "", commandResult: "" };
  }

  private resetValues(): Partial<IslandSnapshot> {
    return {
      state: "idle",
      noticeMessage: "",
      blockedReason: "",
      context: null,
      longRecord: false,
      commandMode: false,
      pendingCommand: false,
      targetSource: "",
      targetType: "",
      targetPreview: "",
      ...this.clearedTexts(),
    };
  }

  private clearTimers(): void {
    clearTimeout(this.noticeTimer);
    clearTimeout(this.blockedTimer);
    clearTimeout(this.busyTimer);
    this.noticeTimer = this.blockedTimer = this.busyTimer = undefined;
  }

  private stopTicker(): void {
    clearInterval(this.ticker);
    this.ticker = undefined;
  }

  private update(change: Partial<IslandSnapshot>): void {
    const previous = this.s.state;
    let next: IslandSnapshot = { ...this.s, ...change };
    if (next.state !== previous) {
      if (recordingStates.has(next.state)) {
        this.stopTicker();
        next = { ...next, elapsedSeconds: 0 };
        this.ticker = setInterval(() => this.update({ elapsedSeconds: this.s.elapsedSeconds + 1 }), 1000);
      } else {
        this.stopTicker();
      }
    }
    this.s = next;
    for (const l of this.listeners) l();
  }
}
