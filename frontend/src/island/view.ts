// What each island state shows: phase label, primary line, hint and notice, as translation keys
// and texts chosen from the machine's snapshot.
import type { IslandSnapshot, IslandState } from "./machine";

export type LiveState =
  | "recording"
  | "command-recording"
  | "processing"
  | "transcribing"
  | "polishing"
  | "command-executing"
  | "done"
  | "injection-failed";

const LIVE: ReadonlySet<IslandState> = new Set<LiveState>([
  "recording",
  "command-recording",
  "processing",
  "transcribing",
  "polishing",
  "command-executing",
  "done",
  "injection-failed",
]);

export const isLive = (state: IslandState): state is LiveState => LIVE.has(state);

/** States whose header carries the elapsed-time badge. */
export const TIMED: ReadonlySet<IslandState> = new Set<IslandState>([
  "recording",
  "processing",
  "transcribing",
  "polishing",
  "command-recording",
  "command-executing",
]);

export function phaseKey(s: IslandSnapshot, state: LiveState): string {
  switch (state) {
    case "recording":
      return s.streamingText ? "island.phase.realtime" : "island.phase.listening";
    case "command-recording":
      return "island.phase.command";
    case "processing":
      return "island.phase.processing";
    case "transcribing":
      return "island.phase.transcribed";
    case "polishing":
      return "island.phase.polishing";
    case "command-executing":
      return "island.phase.generating";
    case "done":
      return "island.phase.inserted";
    case "injection-failed":
      return "island.phase.insertFailed";
  }
}

export function primaryLine(s: IslandSnapshot, state: LiveState): string {
  switch (state) {
    case "recording":
    case "command-recording":
    case "processing":
      return s.streamingText;
    case "transcribing":
      return s.transcript || s.streamingText;
    case "polishing":
      return s.polishText;
    case "command-executing":
      return "";
    case "done":
    case "injection-failed":
      return s.finalText || s.polishText;
  }
}

/** The hint's key, or null when the state shows none now. */
export function hintKey(s: IslandSnapshot, state: LiveState): string | null {
  switch (state) {
    case "recording":
      return s.streamingText ? null : "island.hint.listening";
    case "command-recording":
      if (s.streamingText) return null;
      return s.targetSource === "selected_text" ? "island.hint.commandSelected" : "island.hint.commandGeneral";
    case "processing":
      return s.streamingText ? null : "island.hint.processingAudio";
    case "polishing":
      return s.polishText ? null : "island.hint.polishingText";
    case "command-executing":
      return "island.hint.generating";
    default:
      return null;
  }
}

/** Whether the target box (the selected text a command acts on) shows. */
export function showsTarget(s: IslandSnapshot, state: LiveState): boolean {
  return (
    (state === "command-recording" || state === "command-executing") &&
    s.commandMode &&
    s.targetSource === "selected_text" &&
    s.targetPreview !== ""
  );
}

export interface Notice {
  variant: "" | "is-amber" | "is-red" | "is-muted";
  mutedIcon: boolean;
  titleKey: string;
  /** A translation key, or the text itself when `subtitleIsText`. */
  subtitle: string;
  subtitleIsText: boolean;
}

export function notice(s: IslandSnapshot): Notice | null {
  switch (s.state) {
    case "busy":
      return { variant: "is-amber", mutedIcon: false, titleKey: "island.busyTitle", subtitle: "island.busySubtitle", subtitleIsText: false };
    case "blocked":
      return s.blockedReason
        ? { variant: "", mutedIcon: true, titleKey: "island.blockedTitle", subtitle: s.blockedReason, subtitleIsText: true }
        : { variant: "", mutedIcon: true, titleKey: "island.blockedTitle", subtitle: "island.blockedSubtitle", subtitleIsText: false };
    case "error":
      return { variant: "is-red", mutedIcon: true, titleKey: "island.errorTitle", subtitle: s.noticeMessage, subtitleIsText: true };
    case "no-speech":
      return { variant: "is-muted", mutedIcon: true, titleKey: "island.noSpeechTitle", subtitle: "island.noSpeechSubtitle", subtitleIsText: false };
    default:
      return null;
  }
}
