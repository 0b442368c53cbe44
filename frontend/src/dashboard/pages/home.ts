// The home page's rules: greeting by the hour, the saved-time figure, the name and the badge.
import type { TFunction } from "i18next";
import type { StatsSummary, UserInfo } from "../../shared/types";

const GREETINGS: Array<[beforeHour: number, key: string]> = [
  [6, "home.greeting.lateNight"],
  [12, "home.greeting.morning"],
  [14, "home.greeting.noon"],
  [18, "home.greeting.afternoon"],
  [22, "home.greeting.evening"],
  [24, "home.greeting.night"],
];

/** The greeting for the local hour of `now`. */
export function currentGreeting(t: TFunction, now: Date = new Date()): string {
  const h = now.getHours();
  return t(GREETINGS.find(([before]) => h < before)![1]);
}

/** The typing time saved as a value and its unit: seconds, whole minutes, or hours to one decimal. */
export function formatSavedTime(seconds: number, t: TFunction): { value: string; unit: string } {
  if (seconds < 60) return { value: String(Math.trunc(seconds)), unit: t("home.timeSeconds") };
  if (seconds < 3600) return { value: String(Math.floor(seconds / 60)), unit: t("home.timeMinutes") };
  return { value: (seconds / 3600).toFixed(1), unit: t("home.timeHours") };
}

/** The display name, else the e-mail address before its first at sign; null when neither serves. */
export function displayName(user: Pick<UserInfo, "email" | "display_name"> | null): string | null {
  if (!user) return null;
  if (typeof user.display_name === "string" && user.display_name) return user.display_name;
  const local = (user.email ?? "").split("@")[0];
  return local || null;
}

/** The key of the streak badge's text, or null when no badge shows. */
export function streakBadge(stats: StatsSummary | null): string | null {
  if (!stats || !(stats.total_usage_count > 0) || !(stats.streak_days > 0)) return null;
  return stats.streak_days >= 3 ? "home.streakActive" : "home.streakBadge";
}
