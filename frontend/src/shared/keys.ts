// Trigger-key names (keyboard event codes, as the settings store them) and the labels shown
// for them: one table for the settings page, the island and the first-run guide.
import { IS_MAC } from "./platform";

/** Label on a Mac and elsewhere; `guide` marks the keys the first-run guide labels too. */
const LABELS: Record<string, { mac: string; other: string; guide?: true }> = {
  AltLeft: { mac: "Left Option ⌥", other: "Left Alt", guide: true },
  AltRight: { mac: "Right Option ⌥", other: "Right Alt", guide: true },
  AltAny: { mac: "Option ⌥", other: "Alt" },
  ControlLeft: { mac: "Left Control ⌃", other: "Left Ctrl", guide: true },
  ControlRight: { mac: "Right Control ⌃", other: "Right Ctrl", guide: true },
  ShiftLeft: { mac: "Left Shift ⇧", other: "Left Shift", guide: true },
  ShiftRight: { mac: "Right Shift ⇧", other: "Right Shift", guide: true },
  CapsLock: { mac: "CapsLock ⇪", other: "CapsLock" },
  MetaLeft: { mac: "Command ⌘", other: "Win", guide: true },
  Backquote: { mac: "`", other: "`" },
};

/** The label of a trigger key; a name without a label of its own (Space, F1…) is shown as is. */
export function keyLabel(name: string, mac: boolean = IS_MAC): string {
  const l = LABELS[name];
  return l ? (mac ? l.mac : l.other) : name;
}

/**
 * The label the first-run guide shows: only the modifier keys with a side get one, and on a
 * Mac the guide names the left Command key by its side; any other key is shown by its code.
 */
export function guideKeyLabel(code: string, mac: boolean = IS_MAC): string {
  if (!LABELS[code]?.guide) return code;
  return mac && code === "MetaLeft" ? "Left Command ⌘" : keyLabel(code, mac);
}
