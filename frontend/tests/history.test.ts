import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { signedIn, stats, user } from "./support/fixtures";
import { openPage, startPages, until, type Answers, type Opened, type PagesEnv } from "./support/pages";

let env: PagesEnv;
beforeAll(async () => {
  env = await startPages();
});
afterAll(() => env?.close());

// The page's clock: 1 January 2026, 09:00 local time.
const NOW = new Date(2026, 0, 1, 9, 0);
const entry = (id: number, created_at: string, polished_text: string, context = "Chat", raw_text = `raw ${id}`) => ({ id, created_at, raw_text, polished_text, context });
const ENTRIES = [
  entry(5, "2026-01-01 08:30:00", "Good morning team,\nstand-up at ten."),
  entry(4, "2026-01-01 07:05:00", "Second today", ""),
  entry(3, "2025-12-31 23:59:00", "New year's eve", "Email"),
  entry(2, "2025-12-30 12:00:00", "Older", "Code"),
  entry(1, "2024-12-30 12:00:00", "A year ago", "Document"),
];
const list = (entries = ENTRIES, total = entries.length) => ({ result: { entries, total } });

async function openHistory(over: Answers = {}, locale?: string): Promise<Opened> {
  const p = await openPage(env, { hash: "/history", answers: signedIn(user(), { get_history: list(), ...over }), clock: NOW, locale });
  await p.page.locator(".page-history").waitFor();
  return p;
}
/** The text of an element with its block breaks as single line feeds. */
const text = async (p: Opened, selector: string) => (await p.page.locator(selector).innerText()).replace(/\n+/g, "\n");
const timeline = (p: Opened) =>
  p.page.locator(".timeline-group").evaluateAll((gs) =>
    gs.map((g) => {
      const q = (s: string) => (g.querySelector(s) as HTMLElement | null)?.innerText ?? null;
      return [q(".timeline-date-label"), q(".timeline-time"), q(".timeline-context-badge"), q(".timeline-polished"), g.querySelector(".timeline-line") !== null];
    }),
  );

describe("history page", () => {
  it("a timeline with one divider above each day, newest first", async () => {
    const p = await openHistory();
    await p.page.locator(".timeline-item").first().waitFor();
    expect(await timeline(p)).toEqual([
      ["Today", "08:30 AM", "Chat", "Good morning team,\nstand-up at ten.", true],
      [null, "07:05 AM", null, "Second today", true],
      ["Yesterday", "11:59 PM", "Email", "New year's eve", true],
      ["Dec 30", "12:00 PM", "Code", "Older", true],
      ["Dec 30", "12:00 PM", "Document", "A year ago", false],
    ]);
    expect(await p.page.locator(".timeline-raw-block").first().innerText()).toBe("ORIGINAL INPUT\nraw 5");
    expect(await p.page.locator(".history-count").innerText()).toBe("5 entries");
    expect(await p.page.locator(".timeline-delete-btn").first().getAttribute("title")).toBe("Delete this entry");
    await p.close();
  });

  it("long texts wrap and break inside the card", async () => {
    const long = "x".repeat(400);
    const p = await openHistory({ get_history: list([entry(1, "2026-01-01 08:00:00", long, "", long)]) });
    await p.page.locator(".timeline-polished").waitFor();
    for (const s of [".timeline-polished", ".timeline-raw-text"]) {
      expect(await p.page.locator(s).evaluate((e) => e.scrollWidth <= e.clientWidth + 1 && e.clientHeight > 40), s).toBe(true);
    }
    await p.close();
  });

  it.each<{ name: string; answers: Answers; view: string; count: string; clear: boolean }>([
    { name: "no entries", answers: { get_history: list([]) }, view: ".history-empty", count: "0 entries", clear: false },
    { name: "while the first load runs", answers: { get_history: { hold: true } }, view: ".history-loading", count: "0 entries", clear: false },
    { name: "a failed load", answers: { get_history: { error: "database is locked" } }, view: ".history-empty", count: "0 entries", clear: false },
  ])("$name", async (c) => {
    const p = await openHistory(c.answers);
    await p.page.locator(c.view).waitFor();
    expect(await p.page.locator(".history-count").innerText()).toBe(c.count);
    expect(await p.page.locator(".history-clear-btn").count()).toBe(c.clear ? 1 : 0);
    if (c.view === ".history-empty") expect(await p.page.locator(".history-empty").innerText()).toBe("No history yet\nYour voice input results will be saved here over time");
    await p.close();
  });

  it("searches at every keystroke; an older answer never replaces a newer one", async () => {
    const p = await openHistory();
    const { page, bridge } = p;
    await page.locator(".timeline-item").first().waitFor();
    await bridge.answer("get_history", { hold: true });
    await page.locator(".history-search-input").pressSequentially("to");
    await bridge.waitForCall("get_history", 3);
    expect((await bridge.invoked("get_history")).slice(1)).toEqual([
      { search: "t", limit: 100, offset: 0 },
      { search: "to", limit: 100, offset: 0 },
    ]);
    // While the answers are out the page filters what it holds, literally and by case.
    expect((await timeline(p)).map((r) => r[3])).toEqual(["Second today"]);
    await bridge.release("get_history", list([ENTRIES[1]], 2), 1);
    await until(async () => (await page.locator(".history-count").innerText()) === "2 entries", "the newer answer");
    await bridge.release("get_history", list(ENTRIES.slice(0, 3), 30));
    await p.settle();
    expect(await page.locator(".history-count").innerText()).toBe("2 entries");
    expect((await timeline(p)).map((r) => r[3])).toEqual(["Second today"]);
    await p.close();
  });

  it("coming back after a search shows the whole history under an empty field", async () => {
    const p = await openHistory();
    const { page, bridge } = p;
    await bridge.answer("get_history", list([], 0));
    await page.locator(".history-search-input").fill("zzz");
    await page.locator(".history-empty").waitFor();
    expect(await page.locator(".history-clear-btn").count()).toBe(0);
    await page.click(".nav-item >> text=Settings");
    await bridge.answer("get_history", list());
    await page.click(".nav-item >> text=History");
    await page.locator(".timeline-item").first().waitFor();
    expect(await page.locator(".history-search-input").inputValue()).toBe("");
    expect((await bridge.invoked("get_history")).at(-1)).toEqual({ search: null, limit: 100, offset: 0 });
    expect(await page.locator(".timeline-item").count()).toBe(5);
    await p.close();
  });

  it("deleting the only entry of a day takes its divider and re-reads the statistics, even when nothing was stored", async () => {
    const p = await openHistory({ delete_history_entry: { result: false } });
    const { page, bridge } = p;
    await page.locator(".timeline-item").first().waitFor();
    const statsReads = (await bridge.invoked("get_stats_summary")).length;
    const card = page.locator(".timeline-card", { hasText: "New year's eve" });
    const button = card.locator(".timeline-delete-btn");
    expect(await button.evaluate((b) => getComputedStyle(b).opacity)).toBe("0");
    await card.hover();
    await until(async () => (await button.evaluate((b) => getComputedStyle(b).opacity)) === "1", "the delete button shown");
    await button.click();
    await until(async () => (await page.locator(".timeline-item").count()) === 4, "four entries");
    expect(await bridge.invoked("delete_history_entry")).toEqual([{ id: 3 }]);
    // Dates of other years carry no year: the two Dec 30 stay apart.
    expect(await page.locator(".timeline-date-label").allInnerTexts()).toEqual(["Today", "Dec 30", "Dec 30"]);
    expect(await page.locator(".history-count").innerText()).toBe("4 entries");
    await bridge.waitForCall("get_stats_summary", statsReads + 1);
    await p.close();
  });

  it.each([
    ["a delete", "delete_history_entry", { result: true }],
    ["a clear", "clear_history", { result: null }],
  ])("a reload answered after %s does not bring the rows back", async (_name, command, answer) => {
    const p = await openHistory({ [command]: answer });
    const { page, bridge } = p;
    await page.locator(".timeline-item").first().waitFor();
    // A dictation ends; its reload is still out when the user deletes.
    await bridge.answer("get_history", { hold: true });
    await bridge.emit("history-added", null);
    await bridge.waitForHeld("get_history");
    page.once("dialog", (d) => d.accept());
    if (command === "clear_history") await page.click(".history-clear-btn");
    else await page.locator(".timeline-card", { hasText: "New year's eve" }).locator(".timeline-delete-btn").click({ force: true });
    await bridge.waitForCall(command);
    const left = command === "clear_history" ? 0 : 4;
    await until(async () => (await page.locator(".timeline-item").count()) === left, `${left} entries`);
    await bridge.release("get_history", list());
    await p.settle();
    expect(await page.locator(".timeline-item").count()).toBe(left);
    expect(await page.locator(".history-count").innerText()).toBe(`${left} entries`);
    await p.close();
  });

  it("a failed delete leaves the entry", async () => {
    const p = await openHistory({ delete_history_entry: { error: "database is locked" } });
    await p.page.locator(".timeline-item").first().waitFor();
    await p.page.locator(".timeline-delete-btn").first().click({ force: true });
    await p.waitForConsole("Failed to delete history entry:");
    expect(await p.page.locator(".timeline-item").count()).toBe(5);
    await p.close();
  });

  it("clear all asks first: cancelling changes nothing, confirming empties the list", async () => {
    const p = await openHistory();
    const { page, bridge } = p;
    const dialogs: string[] = [];
    let accept = false;
    page.on("dialog", (d) => {
      dialogs.push(`${d.type()}: ${d.message()}`);
      void (accept ? d.accept() : d.dismiss());
    });
    await page.click(".history-clear-btn");
    await until(() => dialogs.length === 1, "the dialog");
    await p.settle();
    expect(await bridge.invoked("clear_history")).toEqual([]);
    expect(await page.locator(".timeline-item").count()).toBe(5);
    const statsReads = (await bridge.invoked("get_stats_summary")).length;
    accept = true;
    await page.click(".history-clear-btn");
    await page.locator(".history-empty").waitFor();
    expect(dialogs).toEqual(["confirm: Clear all history? This cannot be undone.", "confirm: Clear all history? This cannot be undone."]);
    expect(await bridge.invoked("clear_history")).toEqual([{}]);
    expect(await page.locator(".history-count").innerText()).toBe("0 entries");
    expect(await page.locator(".history-clear-btn").count()).toBe(0);
    await bridge.waitForCall("get_stats_summary", statsReads + 1);
    await p.close();
  });

  it("speaks Chinese", async () => {
    const p = await openHistory({}, "zh-CN");
    await p.page.locator(".timeline-item").first().waitFor();
    expect(await text(p, ".history-header-row")).toBe("历史记录\n回看每一次语音输入与优化结果\n清空全部");
    expect(await p.page.locator(".history-count").innerText()).toBe("5 条");
    expect((await p.page.locator(".timeline-date-label").allInnerTexts()).slice(0, 2)).toEqual(["今天", "昨天"]);
    await p.close();
  });
});

describe("home page", () => {
  const openHome = async (over: Answers, locale?: string) => {
    const p = await openPage(env, { answers: signedIn(user(), over), clock: NOW, locale });
    await p.page.locator(".page-home").waitFor();
    return p;
  };

  it.each(["light", "dark"] as const)("fits the dashboard's opening size, 920 × 640, without scrolling (%s)", async (colorScheme) => {
    const summary = { total_usage_count: 87, total_char_count: 12_340, streak_days: 4, saved_keystrokes: 49_360, saved_time_seconds: 18_510 };
    const p = await openPage(env, { answers: signedIn(user(), { get_stats_summary: { result: summary } }), clock: NOW, colorScheme, viewport: { width: 920, height: 640 } });
    await p.page.locator(".stats-hero-value").waitFor();
    const main = await p.page.locator(".dashboard-main").evaluate((e) => [e.scrollHeight, e.clientHeight]);
    expect(main[0] - main[1]).toBeLessThanOrEqual(0);
    await p.close();
  });

  it("greets by the hour and name and shows what was saved, in grouped numbers", async () => {
    const summary = { total_usage_count: 87, total_char_count: 12_340, streak_days: 4, saved_keystrokes: 49_360, saved_time_seconds: 18_510 };
    const p = await openHome({ get_stats_summary: { result: summary } });
    const { page } = p;
    await until(async () => (await page.locator(".stats-hero-value").count()) === 1, "the summary");
    expect(await text(p, ".home-page-header")).toBe("Good morning, Ada Lovelace\nYou've saved 5.1 hr of typing time. Keep it up!");
    expect(await page.locator(".stats-hero").innerText()).toBe("Efficiency Stats\nOn a streak\n5.1\nhr\nTyping time saved\n12,340 characters typed, ~49,360 keystrokes saved");
    expect(await page.locator(".metric-card").evaluateAll((cs) => cs.map((c) => (c as HTMLElement).innerText))).toEqual([
      "87\nSessions",
      "49,360\nKeystrokes saved",
      "12,340chars\nCharacters",
      "5.1hr\nTime saved",
    ]);
    await p.close();
  });

  it.each<{ name: string; answers: Answers; heading: string; hero: string; values: string[] }>([
    {
      name: "no dictations yet, no name",
      answers: { get_stats_summary: { result: stats(0) }, auth_get_current_user: { result: user({ display_name: "", email: "grace@example.org" }) } },
      heading: "Good morning, grace\nThe speed of speech, the quality of writing.",
      hero: "Efficiency Stats\nStart using voice input\nYour efficiency data will appear here",
      values: ["0", "0", "0chars", "0sec"],
    },
    {
      name: "statistics not read",
      answers: { get_stats_summary: { error: "database is locked" } },
      heading: "Good morning, Ada Lovelace\nThe speed of speech, the quality of writing.",
      hero: "Efficiency Stats\nStart using voice input\nYour efficiency data will appear here",
      values: ["0", "0", "0chars", "0sec"],
    },
    {
      name: "a first day",
      answers: { get_stats_summary: { result: { total_usage_count: 2, total_char_count: 40, streak_days: 1, saved_keystrokes: 160, saved_time_seconds: 60 } } },
      heading: "Good morning, Ada Lovelace\nYou've saved 1 min of typing time. Keep it up!",
      hero: "Efficiency Stats\nActive\n1\nmin\nTyping time saved\n40 characters typed, ~160 keystrokes saved",
      values: ["2", "160", "40chars", "1min"],
    },
  ])("$name", async (c) => {
    const p = await openHome({ ...c.answers, get_onboarding_completed: { result: true } });
    await p.settle();
    expect(await text(p, ".home-page-header")).toBe(c.heading);
    expect(await p.page.locator(".stats-hero").innerText()).toBe(c.hero);
    expect(await p.page.locator(".metric-value").allInnerTexts()).toEqual(c.values);
    await p.close();
  });

  it("every card opens the history, adding a step", async () => {
    const p = await openHome({});
    const { page } = p;
    for (const selector of [".stats-hero", ".metric-card >> nth=0", ".metric-card >> nth=1", ".metric-card >> nth=2", ".metric-card >> nth=3"]) {
      await page.click(selector);
      await page.locator(".page-history").waitFor();
      // Back returns home only when the click added a step.
      await page.goBack();
      await page.locator(".page-home").waitFor();
    }
    await p.close();
  });

  it("speaks Chinese, numbers in the platform's locale", async () => {
    const p = await openHome({ get_stats_summary: { result: { total_usage_count: 3, total_char_count: 2_000, streak_days: 3, saved_keystrokes: 8_000, saved_time_seconds: 3_000 } } }, "zh-CN");
    await until(async () => (await p.page.locator(".streak-badge").count()) === 1, "the badge");
    expect(await text(p, ".home-page-header")).toBe("早上好，Ada Lovelace\n你已累计节省 50 分钟打字时间，继续保持。");
    expect(await p.page.locator(".streak-badge").innerText()).toBe("连续使用中");
    expect(await p.page.locator(".stats-hero-detail").innerText()).toBe("累计输入 2,000 字，节省约 8,000 次击键");
    await p.close();
  });
});
