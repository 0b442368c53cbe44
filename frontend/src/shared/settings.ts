// The native settings record as the pages edit it. Pages read the whole record, change the
// keys they own and send the whole record back.
import { invoke } from "../bridge";

export type ActivationPolicy = "smart" | "relaxed" | "strict";

export interface Settings {
  hotkey_trigger: string;
  long_record_key: string;
  command_mode_enabled: boolean;
  activation_policy: ActivationPolicy;
  selected_microphone: string | null;
  // Every other key is sent back as read.
  [key: string]: unknown;
}

export function readSettings(): Promise<Settings> {
  return invoke<Settings>("get_settings");
}

/**
 * Writes `edit` over the live record read just now, so keys that changed elsewhere since the
 * page read its copy (the island layout, hotwords from a sync) are kept.
 */
export async function saveSettingsWith(edit: (live: Settings) => Settings): Promise<void> {
  const live = await readSettings();
  await invoke("save_settings", { newSettings: edit(live) });
}

const FUNCTION_KEYS = Array.from({ length: 12 }, (_, i) => `F${i + 1}`);

/**
 * The trigger keys a page may record, by the keyboard event's physical `code` (equal to the
 * stored name). "AltAny" can only be shown; the right Command key is left out because the
 * settings cannot store it, and a key that was never saved must not look like the trigger.
 */
export const RECORDABLE_KEYS: readonly string[] = [
  "AltLeft",
  "AltRight",
  "ControlLeft",
  "ControlRight",
  "ShiftLeft",
  "ShiftRight",
  "CapsLock",
  "Space",
  "Backquote",
  ...FUNCTION_KEYS,
  "MetaLeft",
];
