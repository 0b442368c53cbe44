import { describe, expect, it } from "vitest";
import i18n from "../../i18n";
import type { Settings } from "../../shared/settings";
import { keyLabel } from "../../shared/keys";
import { mergeEdits, micOptions } from "./settings";

const en = i18n.getFixedT("en");

const record = (over: Partial<Settings> = {}): Settings => ({
  hotkey_trigger: "AltRight",
  long_record_key: "Space",
  command_mode_enabled: true,
  activation_policy: "smart",
  selected_microphone: null,
  island_layout: { mode: "top-center", dock_edge: "top", dock_offset: 0, freeform_position: null, snap_enabled: true },
  user_hotwords: [],
  ...over,
});

describe("key labels", () => {
  it.each<[string, string, string]>([
    ["AltRight", "Right Option ⌥", "Right Alt"],
    ["AltAny", "Option ⌥", "Alt"],
    ["CapsLock", "CapsLock ⇪", "CapsLock"],
    ["MetaLeft", "Command ⌘", "Win"],
    ["Backquote", "`", "`"],
    ["F7", "F7", "F7"],
    ["Space", "Space", "Space"],
  ])("%s", (name, mac, other) => {
    expect([keyLabel(name, true), keyLabel(name, false)]).toEqual([mac, other]);
  });
});

describe("what a save writes", () => {
  it("the edited keys over the live record: a layout saved from the island meanwhile is kept", () => {
    const copy = record({ hotkey_trigger: "F5", command_mode_enabled: false });
    const moved = { mode: "docked", dock_edge: "left", dock_offset: 12, freeform_position: null, snap_enabled: true };
    const live = record({ island_layout: moved, user_hotwords: [{ id: "h" }] });
    expect(mergeEdits(live, copy, ["hotkey_trigger", "command_mode_enabled"])).toEqual(record({ hotkey_trigger: "F5", command_mode_enabled: false, island_layout: moved, user_hotwords: [{ id: "h" }] }));
  });

  it("a stored strict policy goes back as smart, an edited null microphone as null", () => {
    const live = record({ activation_policy: "strict", selected_microphone: "USB" });
    expect(mergeEdits(live, record(), ["selected_microphone"])).toEqual(record());
    expect(mergeEdits(live, record({ activation_policy: "relaxed" }), ["activation_policy"]).activation_policy).toBe("relaxed");
  });
});

describe("microphone list", () => {
  const text = (devices: Parameters<typeof micOptions>[0], selected: string | null = null) => micOptions(devices, selected, en).map((o) => [o.value, o.text]);
  it.each<[string, Parameters<typeof micOptions>[0], string | null, string[][]]>([
    [
      "a default and another",
      [
        { name: "Built-in", is_default: true },
        { name: "USB", is_default: false },
      ],
      null,
      [
        ["", "System default (Built-in)"],
        ["Built-in", "Built-in (Default)"],
        ["USB", "USB"],
      ],
    ],
    ["no default", [{ name: "USB", is_default: false }], null, [["", "System default"], ["USB", "USB"]]],
    ["nothing yet", [], null, [["", "System default"]]],
    ["a stored device that is gone", [{ name: "USB", is_default: true }], "Headset", [["", "System default (USB)"], ["USB", "USB (Default)"], ["Headset", "Headset"]]],
  ])("%s", (_name, devices, selected, options) => {
    expect(text(devices, selected)).toEqual(options);
  });
});
