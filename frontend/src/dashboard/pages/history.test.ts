// Dates are read in the local time zone: one west of UTC shows a parse that wrongly took UTC.
process.env.TZ = "America/Los_Angeles";

import { describe, expect, it } from "vitest";
import i18n from "../../i18n";
import type { HistoryEntry } from "../../shared/types";
import { dividerFlags, entryDayKey, formatEntryTime, visibleEntries } from "./history";

const en = i18n.getFixedT("en");
const zh = i18n.getFixedT("zh");
const entry = (id: number, created_at: string, polished_text = "", raw_text = ""): HistoryEntry => ({ id, created_at, raw_text, polished_text, context: "" });

describe("date labels and dividers", () => {
  it.each<{ name: string; now: Date; entries: Array<[string, string | null]> }>([
    {
      name: "across a year boundary",
      now: new Date(2026, 0, 1, 9, 0),
      entries: [
        ["2026-01-01 08:59:59", "Today"],
        ["2026-01-01 00:00:00", null],
        ["2025-12-31 23:59:59", "Yesterday"],
        ["2025-12-31 03:00:00", null],
        ["2025-12-30 22:00:00", "Dec 30"],
        ["2024-12-31 12:00:00", "Dec 31"],
      ],
    },
    {
      name: "across a month boundary",
      now: new Date(2026, 2, 1, 0, 5),
      entries: [
        ["2026-03-01 00:01:00", "Today"],
        ["2026-02-28 23:00:00", "Yesterday"],
        ["2026-02-27 01:00:00", "Feb 27"],
        ["2026-02-27 00:30:00", null],
        ["2025-03-01 10:00:00", "Mar 1"],
      ],
    },
  ])("$name", ({ now, entries }) => {
    const list = entries.map(([at], i) => entry(i, at));
    const flags = dividerFlags(list);
    const dividers = list.map((e, i) => (flags[i] ? formatEntryTime(e.created_at, en, now, "en-US").dateLabel : null));
    expect(dividers).toEqual(entries.map(([, label]) => label));
  });

  it("an entry written early in the morning belongs to its own local day", () => {
    expect(entryDayKey("2026-01-01 03:00:00")).toBe("2026-0-1");
    expect(formatEntryTime("2026-01-01 03:00:00", en, new Date(2026, 0, 1, 12), "en-US").dateLabel).toBe("Today");
  });

  it("time of day in two digits, labels in the page language", () => {
    expect(formatEntryTime("2026-01-01 09:41:07", zh, new Date(2026, 0, 2, 8), "en-GB")).toEqual({ time: "09:41", dateLabel: "昨天" });
  });

  it("an unreadable time is shown as stored and gets its own divider", () => {
    const list = [entry(1, "yesterday-ish"), entry(2, "2026-01-01 10:00:00")];
    expect(dividerFlags(list)).toEqual([true, true]);
    expect(formatEntryTime("yesterday-ish", en, new Date())).toEqual({ time: "", dateLabel: "yesterday-ish" });
  });
});

describe("the page's own search filter", () => {
  const list = [entry(1, "", "Hello World"), entry(2, "", "", "hello raw"), entry(3, "", "100% sure")];
  it.each<[string, number[]]>([
    ["", [1, 2, 3]],
    ["World", [1]],
    ["world", []],
    ["hello", [2]],
    ["%", [3]],
    ["_", []],
    [" ", [1, 2, 3]],
    ["o W", [1]],
  ])("%j", (text, ids) => {
    expect(visibleEntries(list, text).map((e) => e.id)).toEqual(ids);
  });
});
