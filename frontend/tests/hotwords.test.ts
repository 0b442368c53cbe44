import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { hotword, hotwordList, signedIn, user } from "./support/fixtures";
import { openPage, pauseClock, startPages, until, type Answers, type Opened, type PagesEnv } from "./support/pages";

let env: PagesEnv;
beforeAll(async () => {
  env = await startPages();
});
afterAll(() => env?.close());

const withHotwords = (list: unknown[], over: Answers = {}) =>
  signedIn(user(), {
    get_hotwords: { result: list },
    add_hotword: { result: hotword(900) },
    update_hotword: { result: null },
    delete_hotword: { result: null },
    ...over,
  });

const texts = (p: Opened, selector: string) => p.page.locator(selector).allInnerTexts();

describe("hotword list", () => {
  it.each([
    { count: 0, stats: "0 / 200 hotwords, 0 enabled", addDisabled: false, empty: true },
    { count: 199, stats: "199 / 200 hotwords, 199 enabled", addDisabled: false, empty: false },
    { count: 200, stats: "200 / 200 hotwords, 200 enabled", addDisabled: true, empty: false },
  ])("$count hotwords", async (c) => {
    const p = await openPage(env, { hash: "/hotwords", answers: withHotwords(hotwordList(c.count)) });
    await until(async () => (await p.page.locator(".hotwords-stats").innerText()) === c.stats, c.stats);
    expect(await p.page.locator(".btn-add-hotword").isDisabled()).toBe(c.addDisabled);
    expect(await p.page.locator(".hotwords-row").count()).toBe(c.count);
    expect(await p.page.locator(".hotwords-empty").count()).toBe(c.empty ? 1 : 0);
    if (!c.addDisabled) {
      await p.page.click(".btn-add-hotword");
      await p.page.waitForURL(/#\/hotwords\/edit$/);
    }
    await p.close();
  });

  it("shows rows in the order received, with badges, the disabled look and the edit address", async () => {
    const list = [
      hotword(1, { term: "Korrimel", category: "company_product" }),
      hotword(2, { term: "Ada", category: "person", enabled: false }),
      hotword(3, { term: "Odd", category: "made_up.kind" }),
    ];
    const p = await openPage(env, { hash: "/hotwords", answers: withHotwords(list) });
    await p.page.locator(".hotwords-row").first().waitFor();
    expect(await texts(p, ".hw-term")).toEqual(["Korrimel", "Ada", "Odd"]);
    expect(await texts(p, ".category-badge")).toEqual(["Company / Product", "Person", "made_up.kind"]);
    expect(await p.page.locator(".hotwords-row").evaluateAll((rows) => rows.map((r) => r.classList.contains("disabled")))).toEqual([false, true, false]);
    expect(await p.page.locator(".hotwords-stats").innerText()).toBe("3 / 200 hotwords, 2 enabled");
    expect(await p.page.locator(".hotwords-row.disabled .hw-term").evaluate((e) => getComputedStyle(e).textDecorationLine)).toBe("line-through");
    expect(await p.page.locator(".hotwords-footer-hint").innerText()).toBe(
      "Hotwords sync with your signed-in account; deleting one applies to this device only. Changes take effect on the next recording.",
    );
    await p.page.locator(".btn-row-edit").nth(1).click();
    await p.page.waitForURL(new RegExp(`#/hotwords/edit\\?id=${list[1].id}$`));
    await p.close();
  });

  it("a failed read shows the native text, an empty counter and the empty view", async () => {
    const p = await openPage(env, { hash: "/hotwords", answers: withHotwords([], { get_hotwords: { error: "settings locked" } }) });
    await p.page.locator(".hotwords-error").waitFor();
    expect(await p.page.locator(".hotwords-error").innerText()).toBe("settings locked");
    expect(await p.page.locator(".hotwords-stats").innerText()).toBe("0 / 200 hotwords, 0 enabled");
    await p.page.locator(".hotwords-empty").waitFor();
    await p.close();
  });

  it("a switch sends the whole record and a refusal puts back only its own row", async () => {
    const list = [hotword(1, { enabled: false, scenes: ["coding", "office"] }), hotword(2)];
    const p = await openPage(env, { hash: "/hotwords", answers: withHotwords(list, { update_hotword: { hold: true } }) });
    const switches = p.page.locator(".hotwords-row .toggle-switch");
    await switches.first().waitFor();
    // Both sent at once; neither waits for the other.
    await switches.nth(0).click();
    await switches.nth(1).click();
    await p.bridge.waitForCall("update_hotword", 2);
    expect(await p.bridge.invoked("update_hotword")).toEqual([{ hotword: { ...list[0], enabled: true } }, { hotword: { ...list[1], enabled: false } }]);
    const checked = () => p.page.locator(".hotwords-row input[type=checkbox]").evaluateAll((xs) => xs.map((x) => (x as HTMLInputElement).checked));
    expect(await checked()).toEqual([true, false]);
    await p.bridge.release("update_hotword", { error: `热词不存在: ${list[1].id}` }, 1);
    await until(async () => JSON.stringify(await checked()) === "[true,true]", "the second row restored");
    expect(await p.page.locator(".hotwords-error").innerText()).toBe(`热词不存在: ${list[1].id}`);
    await p.bridge.release("update_hotword", { result: null });
    await p.settle();
    expect(await checked()).toEqual([true, true]);
    expect(await p.page.locator(".hotwords-error").count()).toBe(1);
    await p.close();
  });

  it("a deletion's notice lasts 3 s from the latest deletion; a refusal keeps the row", async () => {
    const list = hotwordList(3);
    const p = await openPage(env, { hash: "/hotwords", answers: withHotwords(list), clock: true });
    const { page } = p;
    await page.locator(".hotwords-row").first().waitFor();
    await pauseClock(page);
    await page.locator(".btn-row-delete").first().click();
    await page.locator(".hotwords-success").waitFor();
    expect(await page.locator(".hotwords-success").innerText()).toBe("Hotword deleted");
    expect(await texts(p, ".hw-term")).toEqual(["Term 2", "Term 3"]);
    await page.clock.fastForward(2000);
    await page.locator(".btn-row-delete").first().click();
    await p.bridge.waitForCall("delete_hotword", 2);
    await until(async () => (await page.locator(".hotwords-row").count()) === 1, "the second row gone");
    await page.clock.fastForward(2999);
    expect(await page.locator(".hotwords-success").count()).toBe(1);
    await page.clock.fastForward(1);
    await until(async () => (await page.locator(".hotwords-success").count()) === 0, "the notice gone");

    await p.bridge.answer("delete_hotword", { error: "设置保存失败" });
    await page.locator(".btn-row-delete").first().click();
    await page.locator(".hotwords-error").waitFor();
    expect(await page.locator(".hotwords-error").innerText()).toBe("设置保存失败");
    expect(await texts(p, ".hw-term")).toEqual(["Term 3"]);
    expect(await p.bridge.invoked("delete_hotword")).toEqual(list.map((h) => ({ id: h.id })));
    await p.close();
  });

  it("speaks Chinese", async () => {
    const p = await openPage(env, { hash: "/hotwords", locale: "zh-CN", answers: withHotwords([hotword(1, { category: "tech_term" })]) });
    await p.page.locator(".hotwords-row").waitFor();
    expect(await p.page.locator(".hotwords-stats").innerText()).toBe("1 / 200 个热词，1 个已启用");
    expect(await texts(p, ".category-badge")).toEqual(["技术词"]);
    expect(await p.page.locator(".hotwords-footer-hint").innerText()).toBe("热词会与已登录的账户同步；删除仅在本设备生效。重新录音后即时应用。");
    await p.close();
  });
});

describe("hotword editor", () => {
  const term = (p: Opened) => p.page.locator(".hotword-field-input");
  const save = (p: Opened) => p.page.locator(".hotword-save-btn");
  const chip = (p: Opened, text: string) => p.page.locator(".hotword-chip", { hasText: new RegExp(`^${text}$`) });
  const selected = (p: Opened) => texts(p, ".hotword-chip.selected");

  it("adds a trimmed term with its category and scenes in the order chosen, syncs and goes back", async () => {
    const p = await openPage(env, { hash: "/hotwords", answers: withHotwords([]) });
    await p.page.click(".btn-add-hotword");
    await term(p).waitFor();
    expect(await p.page.locator(".hotword-edit-title").innerText()).toBe("Add Hotword");
    expect(await p.page.locator(".hotword-toggle-row").count()).toBe(0);
    expect(await term(p).evaluate((e) => e === document.activeElement)).toBe(true);
    expect(await selected(p)).toEqual(["Other", "General"]);

    await term(p).fill("   ");
    expect(await save(p).isDisabled()).toBe(true);
    await term(p).fill("  Kubernetes ");
    expect(await p.page.locator(".hotword-field-hint").innerText()).toBe("13 / 64");
    await chip(p, "Tech term").click();
    await chip(p, "Finance").click();
    await chip(p, "Office").click();
    expect(await selected(p)).toEqual(["Tech term", "General", "Office", "Finance"]);
    const before = await p.page.evaluate(() => history.length);
    await save(p).click();
    await p.page.waitForURL(/#\/hotwords$/);
    expect(await p.bridge.invoked("add_hotword")).toEqual([{ term: "Kubernetes", category: "tech_term", scenes: ["general", "finance", "office"] }]);
    expect(await p.bridge.invoked("sync_hotwords")).toEqual([{}]);
    expect(await p.bridge.commands()).toContain("sync_hotwords");
    // A normal navigation: Back returns to the editor.
    expect(await p.page.evaluate(() => history.length)).toBe(before + 1);
    await p.close();
  });

  it.each([
    { name: "only general: its click changes nothing", clicks: ["General"], scenes: ["general"] },
    { name: "coding, then general removed", clicks: ["Coding", "General"], scenes: ["coding"] },
    { name: "the last of two cannot go either", clicks: ["Coding", "General", "Coding"], scenes: ["coding"] },
    { name: "removed and chosen again goes to the end", clicks: ["Gaming", "General", "General"], scenes: ["gaming", "general"] },
  ])("scenes: $name", async (c) => {
    const p = await openPage(env, { hash: "/hotwords/edit", answers: withHotwords([]) });
    await term(p).fill("Word");
    for (const s of c.clicks) await chip(p, s).click();
    await save(p).click();
    await p.bridge.waitForCall("add_hotword");
    expect((await p.bridge.invoked("add_hotword"))[0].scenes).toEqual(c.scenes);
    await p.close();
  });

  it("takes 64 characters and no 65th; the counter counts the untrimmed text", async () => {
    const p = await openPage(env, { hash: "/hotwords/edit", answers: withHotwords([]) });
    await term(p).fill("  Word");
    expect(await p.page.locator(".hotword-field-hint").innerText()).toBe("6 / 64");
    await term(p).fill("");
    await term(p).pressSequentially("x".repeat(65));
    expect(await term(p).inputValue()).toBe("x".repeat(64));
    expect(await p.page.locator(".hotword-field-hint").innerText()).toBe("64 / 64");
    await save(p).click();
    await p.bridge.waitForCall("add_hotword");
    expect((await p.bridge.invoked("add_hotword"))[0].term).toBe("x".repeat(64));
    await p.close();
  });

  it("Enter saves, but not while an input method is composing", async () => {
    const p = await openPage(env, { hash: "/hotwords/edit", answers: withHotwords([]) });
    await term(p).fill("张三");
    await term(p).evaluate((e) => {
      e.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", code: "Enter", isComposing: true, bubbles: true, cancelable: true }));
    });
    await p.settle();
    expect(await p.bridge.invoked("add_hotword")).toEqual([]);
    expect(p.page.url()).toMatch(/#\/hotwords\/edit$/);
    await term(p).press("Enter");
    await p.page.waitForURL(/#\/hotwords$/);
    expect(await p.bridge.invoked("add_hotword")).toEqual([{ term: "张三", category: "other", scenes: ["general"] }]);
    await p.close();
  });

  it("a refused save shows the native text and keeps the form for another try", async () => {
    const p = await openPage(env, { hash: "/hotwords/edit", answers: withHotwords([], { add_hotword: { hold: true } }) });
    await term(p).fill("Korrimel");
    await save(p).click();
    await p.bridge.waitForHeld("add_hotword");
    expect(await save(p).innerText()).toBe("Saving…");
    expect(await term(p).isDisabled()).toBe(true);
    expect(await chip(p, "Person").isDisabled()).toBe(true);
    await p.bridge.release("add_hotword", { error: "最多支持 200 个热词" });
    await p.page.locator(".hotword-edit-error").waitFor();
    expect(await p.page.locator(".hotword-edit-error").innerText()).toBe("最多支持 200 个热词");
    expect(await term(p).inputValue()).toBe("Korrimel");
    expect(await save(p).isEnabled()).toBe(true);
    expect(await p.bridge.invoked("sync_hotwords")).toEqual([]);
    expect(p.page.url()).toMatch(/#\/hotwords\/edit$/);
    await p.close();
  });

  it("edits a stored hotword: the loaded record with the changes, trimmed", async () => {
    const stored = hotword(7, { term: "Grafana", category: "tool", scenes: ["office", "coding"], enabled: true, needs_sync: false, extra: 1 });
    const p = await openPage(env, { hash: `/hotwords/edit?id=${stored.id}`, answers: withHotwords([hotword(1), stored]) });
    await p.page.locator(".hotword-toggle-row").waitFor();
    expect(await p.page.locator(".hotword-edit-title").innerText()).toBe("Edit Hotword");
    expect(await term(p).inputValue()).toBe("Grafana");
    expect(await selected(p)).toEqual(["Tool", "Office", "Coding"]);
    await term(p).fill(" Grafana Loki ");
    await chip(p, "General").click();
    await p.page.click(".hotword-toggle-row .toggle-switch");
    await save(p).click();
    await p.page.waitForURL(/#\/hotwords$/);
    expect(await p.bridge.invoked("update_hotword")).toEqual([
      { hotword: { ...stored, term: "Grafana Loki", scenes: ["office", "coding", "general"], enabled: false } },
    ]);
    expect(await p.bridge.invoked("add_hotword")).toEqual([]);
    expect(await p.bridge.invoked("sync_hotwords")).toEqual([{}]);
    await p.close();
  });

  it.each([
    { name: "an id that is not stored", answers: withHotwords([hotword(1)]) },
    { name: "a failed read", answers: withHotwords([], { get_hotwords: { error: "boom" } }) },
  ])("$name lands on the list, and Back does not return to the editor", async (c) => {
    const p = await openPage(env, { hash: "/hotwords/edit?id=gone", answers: c.answers });
    await p.page.waitForURL(/#\/hotwords$/);
    await p.page.locator(".hotwords-page").waitFor();
    expect(await p.historyUnchanged()).toBe(true);
    await p.close();
  });
});
