// Trigger-key names (keyboard event codes, as the settings store them) and the labels shown
// for them.

/** Whether the page runs on a Mac, decided once when the script loads. */
export const isMac: boolean =
  typeof navigator !== "undefined" && `${navigator.platform} ${navigator.userAgent}`.toUpperCase().includes("MAC");

const LABELS: Record<string, [mac: string, other: string]> = {
  AltLeft: ["Left Option ⌥", "Left Alt"],
  AltRight: ["Right Option ⌥", "Right Alt"],
  AltAny: ["Option ⌥", "Alt"],
  ControlLeft: ["Left Control ⌃", "Left Ctrl"],
  ControlRight: ["Right Control ⌃", "Right Ctrl"],
  ShiftLeft: ["Left Shift ⇧", "Left Shift"],
  ShiftRight: ["Right Shift ⇧", "Right Shift"],
  CapsLock: ["CapsLock ⇪", "CapsLock"],
  MetaLeft: ["Left Command ⌘", "Win"],
  Backquote: ["`", "`"],
};

/** The label of a trigger key; a name without a label of its own (Space, F1…) is shown as is. */
export function keyLabel(name: string, mac: boolean = isMac): string {
  const labels = LABELS[name];
  return labels ? labels[mac ? 0 : 1] : name;
}
