// The settings page's rules: the microphone list and what an autosave writes.
import type { TFunction } from "i18next";
import type { Settings } from "../../shared/settings";
import type { AudioDeviceInfo } from "../../shared/types";

/** The page offers two policies; a stored "strict" is shown, and saved, as "smart". */
export function normalizePolicy(s: Settings): Settings {
  return s.activation_policy === "strict" ? { ...s, activation_policy: "smart" } : s;
}

/** The keys the page edits. */
export type EditedKey = "hotkey_trigger" | "long_record_key" | "command_mode_enabled" | "activation_policy" | "selected_microphone";

/**
 * What a save writes: the live record as read at save time, with the page's values for the
 * keys the user edited, so changes made elsewhere meanwhile survive.
 */
export function mergeEdits(live: Settings, copy: Settings, edited: Iterable<EditedKey>): Settings {
  const out: Settings = { ...normalizePolicy(live) };
  for (const k of edited) (out as Record<string, unknown>)[k] = copy[k];
  return out;
}

export interface MicOption {
  value: string;
  text: string;
}

/** The microphone list: the system default first, then each device; a stored device that is gone stays listed. */
export function micOptions(devices: readonly AudioDeviceInfo[], selected: string | null, t: TFunction): MicOption[] {
  const fallback = devices.find((d) => d.is_default);
  const options: MicOption[] = [{ value: "", text: fallback ? `${t("settings.systemDefault")} (${fallback.name})` : t("settings.systemDefault") }];
  for (const d of devices) options.push({ value: d.name, text: d.is_default ? `${d.name} (${t("settings.deviceDefault")})` : d.name });
  if (selected && !devices.some((d) => d.name === selected)) options.push({ value: selected, text: selected });
  return options;
}
