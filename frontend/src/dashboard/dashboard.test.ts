import { describe, expect, it } from "vitest";
import { guardDecision } from "./guard";
import { isNavActive } from "./nav";
import { accountLines, avatarInitial, sidebarName } from "./user";

describe("guard", () => {
  it.each<[boolean, boolean | null, boolean, string]>([
    [true, null, false, "loading"],
    [true, true, true, "loading"],
    [false, null, true, "loading"],
    [false, true, false, "login"],
    [false, false, false, "login"],
    [false, false, true, "onboarding"],
    [false, true, true, "page"],
  ])("loading %s, onboarding %s, signed in %s -> %s", (isLoading, onboardingCompleted, isLoggedIn, decision) => {
    expect(guardDecision({ isLoading, onboardingCompleted, isLoggedIn })).toBe(decision);
  });
});

describe("active navigation entry", () => {
  it.each<[string, string, boolean]>([
    ["/", "/", true],
    ["/", "/history", false],
    ["/history", "/history", true],
    ["/history", "/history/2026", true],
    ["/history", "/historyx", false],
    ["/settings", "/history", false],
    ["/account", "/hotwords", false],
  ])("%s on %s: %s", (entry, path, active) => {
    expect(isNavActive(entry, path)).toBe(active);
  });
});

describe("user names", () => {
  it.each<[string, string | null, string, string, string, string | null]>([
    ["ada@example.org", "Ada", "Ada", "A", "Ada", "ada@example.org"],
    ["ada@example.org", null, "ada", "A", "ada@example.org", null],
    ["ada@example.org", "", "ada", "A", "ada@example.org", null],
    ["@example.org", null, "Marlune", "@", "@example.org", null],
    ["", "Ada", "Ada", "A", "Ada", null],
    ["", null, "Marlune", "M", "Marlune", null],
    ["𝔞da@example.org", null, "𝔞da", "𝔞", "𝔞da@example.org", null],
  ])("%s / %s", (email, display_name, sidebar, initial, line, address) => {
    const u = { email, display_name };
    expect(sidebarName(u)).toBe(sidebar);
    expect(avatarInitial(u)).toBe(initial);
    expect(accountLines(u)).toEqual({ name: line, email: address });
  });
});
