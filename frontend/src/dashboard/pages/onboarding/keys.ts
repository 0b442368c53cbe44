// The keyboard picture of the first-run guide (the key labels are in shared/keys). Keys are named by the
// keyboard event's physical `code`, which is also how the settings name trigger keys.

/** The labels of the two modifier slots beside the space bar, or null for a key of no family. */
export function keyFamily(code: string, mac: boolean): { left: string; right: string } | null {
  switch (code) {
    case "AltLeft":
    case "AltRight":
      return mac ? { left: "⌥ Option", right: "⌥ Option" } : { left: "Alt", right: "Alt" };
    case "MetaLeft":
      return mac ? { left: "⌘ Cmd", right: "⌘ Cmd" } : { left: "Win", right: "" };
    case "ControlLeft":
    case "ControlRight":
      return mac ? { left: "⌃ Ctrl", right: "⌃ Ctrl" } : { left: "Ctrl", right: "Ctrl" };
    default:
      return null;
  }
}

export const LETTER_ROWS: readonly string[][] = [
  ["Q", "W", "E", "R", "T", "Y", "U", "I", "O", "P"],
  ["A", "S", "D", "F", "G", "H", "J", "K", "L"],
  ["Z", "X", "C", "V", "B", "N", "M"],
];

export interface KeyTile {
  label: string;
  className: string;
}

const wide = (label: string, lit: boolean): KeyTile => ({ label, className: lit ? "onboarding-key wide highlighted" : "onboarding-key wide" });
const SPACE: KeyTile = { label: "Space", className: "onboarding-key extra-wide" };

/** The bottom row of the keyboard picture for a trigger key, lit while it is held. */
export function bottomRow(trigger: string, mac: boolean, pressed: boolean): KeyTile[] {
  const family = keyFamily(trigger, mac);
  const fallback = mac ? "⌥ Option" : "Alt";
  const slot = (side: "left" | "right") => wide(family?.[side] || fallback, pressed && !!family?.[side]);
  if (mac) {
    const cmdLit = pressed && trigger.startsWith("Meta");
    return [wide("⌃ Ctrl", false), slot("left"), wide("⌘ Cmd", cmdLit), SPACE, wide("⌘ Cmd", cmdLit), slot("right")];
  }
  const ctrlLit = pressed && trigger.startsWith("Control");
  return [wide("Ctrl", ctrlLit), wide("Win", pressed && trigger === "MetaLeft"), slot("left"), SPACE, slot("right"), wide("Ctrl", ctrlLit)];
}
