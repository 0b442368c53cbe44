// The history page's rules: entry times, date labels and the day dividers of the timeline.
import type { TFunction } from "i18next";
import { formatDate } from "../../shared/format";
import type { HistoryEntry } from "../../shared/types";

/** Reads the store's "YYYY-MM-DD HH:MM:SS" as a local date and time; null when it does not parse. */
export function parseCreatedAt(createdAt: string): Date | null {
  const d = new Date(createdAt.replace(" ", "T"));
  return Number.isNaN(d.getTime()) ? null : d;
}

const sameDay = (a: Date, b: Date) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

/** The entry's time of day and its date label (today, yesterday, else the short month and day). */
export function formatEntryTime(createdAt: string, t: TFunction, now: Date = new Date(), locale?: string): { time: string; dateLabel: string } {
  const d = parseCreatedAt(createdAt);
  // An unreadable time is shown as stored rather than breaking the page.
  if (!d) return { time: "", dateLabel: createdAt };
  const time = formatDate(d, { hour: "2-digit", minute: "2-digit" }, locale);
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  let dateLabel: string;
  if (sameDay(d, now)) dateLabel = t("history.today");
  else if (sameDay(d, yesterday)) dateLabel = t("history.yesterday");
  else dateLabel = formatDate(d, { month: "short", day: "numeric" }, locale);
  return { time, dateLabel };
}

/** The local calendar day of an entry: year, month index and day joined by "-". */
export function entryDayKey(createdAt: string): string {
  const d = parseCreatedAt(createdAt);
  return d ? `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}` : createdAt;
}

/** For each entry in order, whether a date divider goes above it: before the first entry of each day. */
export function dividerFlags(entries: readonly HistoryEntry[]): boolean[] {
  const seen = new Set<string>();
  return entries.map((e) => {
    const key = entryDayKey(e.created_at);
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

/** The page's own filter: a plain, case-sensitive substring of either text. */
export function visibleEntries(entries: readonly HistoryEntry[], searchText: string): readonly HistoryEntry[] {
  if (!searchText) return entries;
  return entries.filter((e) => e.raw_text.includes(searchText) || e.polished_text.includes(searchText));
}
