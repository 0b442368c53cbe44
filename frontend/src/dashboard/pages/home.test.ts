import { describe, expect, it } from "vitest";
import i18n from "../../i18n";
import { currentGreeting, displayName, formatSavedTime, streakBadge } from "./home";

const en = i18n.getFixedT("en");
const zh = i18n.getFixedT("zh");
const at = (h: number, m: number) => new Date(2026, 2, 14, h, m);

describe("greeting by the local hour", () => {
  it.each<[number, number, string, string]>([
    [0, 0, "Burning the midnight oil?", "夜深了，还在忙？"],
    [5, 59, "Burning the midnight oil?", "夜深了，还在忙？"],
    [6, 0, "Good morning", "早上好"],
    [11, 59, "Good morning", "早上好"],
    [12, 0, "Good afternoon", "中午好"],
    [13, 59, "Good afternoon", "中午好"],
    [14, 0, "Good afternoon", "下午好"],
    [18, 0, "Good evening", "晚上好"],
    [21, 59, "Good evening", "晚上好"],
    [22, 0, "Good evening", "夜里好"],
    [23, 59, "Good evening", "夜里好"],
  ])("%i:%i", (h, m, english, chinese) => {
    expect(currentGreeting(en, at(h, m))).toBe(english);
    expect(currentGreeting(zh, at(h, m))).toBe(chinese);
  });
});

describe("saved time", () => {
  it.each<[number, string, string]>([
    [0, "0", "sec"],
    [59, "59", "sec"],
    [60, "1", "min"],
    [119, "1", "min"],
    [3599, "59", "min"],
    [3600, "1.0", "hr"],
    [5400, "1.5", "hr"],
    [36000, "10.0", "hr"],
  ])("%i s", (s, value, unit) => {
    expect(formatSavedTime(s, en)).toEqual({ value, unit });
  });
});

describe("the name in the heading", () => {
  it.each<[string, string | null, string | null]>([
    ["ada@example.org", "Ada", "Ada"],
    ["ada@example.org", null, "ada"],
    ["ada@example.org", "", "ada"],
    ["ada.l@mail@example.org", null, "ada.l"],
    ["no-at-sign", null, "no-at-sign"],
    ["@example.org", null, null],
    ["", null, null],
  ])("%s / %s", (email, display_name, name) => {
    expect(displayName({ email, display_name })).toBe(name);
  });

  it("no user, no name; the heading joins greeting and name per language", () => {
    expect(displayName(null)).toBeNull();
    expect(en("home.headingWithName", { greeting: "Good morning", name: "<b>Ada</b>" })).toBe("Good morning, <b>Ada</b>");
    expect(zh("home.headingWithName", { greeting: "早上好", name: "Ada" })).toBe("早上好，Ada");
  });
});

describe("streak badge", () => {
  it.each<[number, number, string | null]>([
    [5, 0, null],
    [5, 1, "home.streakBadge"],
    [5, 2, "home.streakBadge"],
    [5, 3, "home.streakActive"],
    [5, 30, "home.streakActive"],
    [0, 4, null],
  ])("%i dictations, %i days", (count, days, key) => {
    expect(streakBadge({ total_usage_count: count, total_char_count: 40, streak_days: days, saved_keystrokes: 160, saved_time_seconds: 60 })).toBe(key);
  });

  it("no statistics yet, no badge", () => {
    expect(streakBadge(null)).toBeNull();
  });
});
