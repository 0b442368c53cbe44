import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { settings, signedIn, user } from "./support/fixtures";
import { openPage, startPages, until, type Answers, type Opened, type PagesEnv } from "./support/pages";

let env: PagesEnv;
beforeAll(async () => {
  env = await startPages();
});
afterAll(() => env?.close());

const DEVICES = [
  { name: "Built-in Microphone", is_default: true },
  { name: "USB Headset", is_default: false },
];

/** Opens the settings page and stops the page's clock: from here on time moves only by runFor. */
async function openSettings(over: Answers = {}, locale?: string): Promise<Opened> {
  const p = await openPage(env, { hash: "/settings", answers: signedIn(user(), { list_audio_devices: { result: DEVICES }, ...over }), clock: true, locale });
  await p.page.locator(".page-settings .hotkey-section").waitFor();
  await p.page.clock.pauseAt(Date.now() + 60_000);
  await p.page.clock.runFor(100);
  return p;
}
const saves = async (p: Opened) => (await p.bridge.invoked("save_settings")).map((a) => a.newSettings);
const status = (p: Opened) => p.page.locator(".auto-save-status").evaluate((e) => `${e.className}:${(e as HTMLElement).innerText}`);
const chips = (p: Opened) => p.page.locator(".hotkey-value").evaluateAll((vs) => vs.map((v) => (v as HTMLElement).innerText.replace(/\n+/g, " ")));

describe("settings page", () => {
  it("opening and leaving without a change saves nothing; a stored strict policy shows as smart", async () => {
    const p = await openSettings({ get_settings: { result: settings({ activation_policy: "strict" }) } });
    const { page } = p;
    expect(await page.locator(".policy-option.selected .policy-label").innerText()).toBe("Smart");
    expect(await page.locator("input[name=activation_policy]:checked").getAttribute("value")).toBe("smart");
    await page.clock.runFor(5_000);
    await page.click(".nav-item >> text=History");
    await page.locator(".page-history").waitFor();
    await page.clock.runFor(1_000);
    expect(await saves(p)).toEqual([]);
    await p.close();
  });

  it("a burst of edits is one save, written over the record read at save time", async () => {
    const p = await openSettings();
    const { page, bridge } = p;
    await page.click(".toggle-slider");
    await page.clock.runFor(300);
    await page.click(".policy-option >> text=Always On");
    await page.clock.runFor(300);
    await page.locator(".mic-select").selectOption("USB Headset");
    // Meanwhile the island was dragged and a sync brought a hotword.
    const moved = { mode: "docked", dock_edge: "right", dock_offset: -40, freeform_position: null, snap_enabled: true };
    const hotword = { id: "7d9e", term: "Marlune", category: "company_product", scenes: ["general"], enabled: true, created_at: "2026-01-01T00:00:00Z", updated_at: "2026-01-01T00:00:00Z", needs_sync: false };
    await bridge.answer("get_settings", { result: settings({ island_layout: moved, user_hotwords: [hotword] }) });
    await page.clock.runFor(499);
    expect(await saves(p)).toEqual([]);
    expect(await status(p)).toBe("auto-save-status idle:");
    await page.clock.runFor(1);
    await bridge.waitForCall("save_settings");
    expect(await saves(p)).toEqual([
      settings({ island_layout: moved, user_hotwords: [hotword], command_mode_enabled: false, activation_policy: "relaxed", selected_microphone: "USB Headset" }),
    ]);
    expect(await bridge.invoked("get_settings")).toHaveLength(2);
    await p.close();
  });

  it.each<{ name: string; answer: Answers[string]; shown: string; idleAfter: number }>([
    { name: "saved", answer: { result: null }, shown: "auto-save-status saved:Saved", idleAfter: 2_000 },
    { name: "refused", answer: { error: "IO error: No space left on device" }, shown: "auto-save-status error:Save failed", idleAfter: 3_000 },
  ])("status when $name, then idle; a stored strict policy goes back as smart", async (c) => {
    const p = await openSettings({ save_settings: c.answer, get_settings: { result: settings({ activation_policy: "strict" }) } });
    const { page, bridge } = p;
    // The pill keeps its place while invisible, so the heading never moves.
    const heading = () => page.locator(".page-header-row h1").boundingBox();
    const before = await heading();
    await page.click(".toggle-slider");
    await page.clock.runFor(500);
    await bridge.waitForCall("save_settings");
    await until(async () => (await status(p)) === c.shown, c.shown);
    expect((await saves(p))[0]).toEqual(settings({ command_mode_enabled: false }));
    expect(await heading()).toEqual(before);
    await page.clock.runFor(c.idleAfter - 1);
    expect(await status(p)).toBe(c.shown);
    await page.clock.runFor(1);
    await until(async () => (await status(p)) === "auto-save-status idle:", "idle");
    // The edited value stays on screen either way.
    expect(await page.locator(".toggle-switch input").isChecked()).toBe(false);
    await p.close();
  });

  it("shows saving while the answer is out", async () => {
    const p = await openSettings({ save_settings: { hold: true } });
    await p.page.click(".toggle-slider");
    await p.page.clock.runFor(500);
    await p.bridge.waitForHeld("save_settings");
    expect(await status(p)).toBe("auto-save-status saving:Saving...");
    await p.close();
  });

  it("an edit made just before leaving is saved on leaving", async () => {
    const p = await openSettings();
    const { page, bridge } = p;
    await page.click(".policy-option >> text=Always On");
    await page.clock.runFor(100);
    await page.click(".nav-item >> text=Home");
    await page.locator(".page-home").waitFor();
    await bridge.waitForCall("save_settings");
    await page.clock.runFor(2_000);
    expect(await saves(p)).toEqual([settings({ activation_policy: "relaxed" })]);
    await p.close();
  });

  it("records the keys it can store, by physical key; Escape and the cancel button change nothing", async () => {
    const p = await openSettings({ get_settings: { result: settings({ hotkey_trigger: "AltAny" }) } });
    const { page } = p;
    expect(await chips(p)).toEqual(["Alt ✕", "Alt + Space ✕", ""]);
    expect(await page.locator(".hotkey-desc").nth(2).innerText()).toBe("Double-tap Alt to enter. Supports translation, rewrite, generation, etc.");
    await page.evaluate(() => {
      const w = window as unknown as { reached: string[] };
      w.reached = [];
      document.addEventListener("keydown", (e) => w.reached.push(e.code));
    });
    await page.click(".hotkey-chip >> nth=0");
    expect(await chips(p)).toEqual(["Press a key... ✕", "Alt + Space ✕", ""]);
    for (const key of ["KeyA", "MetaRight", "Digit1", "Escape"]) await page.keyboard.press(key);
    await until(async () => (await page.locator(".hotkey-recording").count()) === 0, "listening ended by Escape");
    expect(await chips(p)).toEqual(["Alt ✕", "Alt + Space ✕", ""]);
    expect(await page.evaluate(() => (window as unknown as { reached: string[] }).reached)).toEqual([]);

    // The same key may serve both roles; a click on the other chip switches the target.
    await page.click(".hotkey-chip >> nth=0");
    await page.keyboard.press("Space");
    await until(async () => (await chips(p))[0] === "Space ✕", "Space as trigger");
    await page.click(".hotkey-chip:not(.readonly) >> nth=1");
    await page.click(".hotkey-chip:not(.readonly) >> nth=0");
    expect(await page.locator(".hotkey-recording").count()).toBe(1);
    await page.keyboard.press("F5");
    await until(async () => (await chips(p))[0] === "F5 ✕", "F5 as trigger");
    expect(await chips(p)).toEqual(["F5 ✕", "F5 + Space ✕", ""]);
    await page.click(".hotkey-chip:not(.readonly) >> nth=1");
    await page.dispatchEvent(".hotkey-cancel-btn", "mousedown");
    await until(async () => (await page.locator(".hotkey-recording").count()) === 0, "listening ended by the cancel button");
    await page.click(".hotkey-clear-btn >> nth=0");
    await page.click(".toggle-slider");
    expect(await chips(p)).toEqual(["Right Alt ✕", "Right Alt + Space ✕", ""]);
    expect(await page.locator(".hotkey-desc").nth(2).innerText()).toBe("Off");
    await page.clock.runFor(500);
    await p.bridge.waitForCall("save_settings");
    expect(await saves(p)).toEqual([settings({ hotkey_trigger: "AltRight", command_mode_enabled: false })]);
    await p.close();
  });

  it("microphone list: the default device named twice, the system default stored as null", async () => {
    const p = await openSettings({ get_settings: { result: settings({ selected_microphone: "USB Headset" }) } });
    const { page, bridge } = p;
    const select = page.locator(".mic-select");
    expect(await select.locator("option").allInnerTexts()).toEqual(["System default (Built-in Microphone)", "Built-in Microphone (Default)", "USB Headset"]);
    expect(await select.inputValue()).toBe("USB Headset");
    await select.selectOption("");
    await page.clock.runFor(500);
    await bridge.waitForCall("save_settings");
    expect((await saves(p))[0]).toEqual(settings());

    // A refresh keeps the list until its answer; no device then shows the warning.
    await bridge.answer("list_audio_devices", { hold: true });
    await page.click(".mic-refresh-btn");
    await bridge.waitForHeld("list_audio_devices");
    expect(await page.locator(".mic-refresh-btn").isDisabled()).toBe(true);
    expect(await page.locator(".mic-refresh-btn svg").getAttribute("class")).toBe("spinning");
    expect(await select.locator("option").count()).toBe(3);
    await bridge.release("list_audio_devices", { result: [] });
    await page.locator(".mic-warning").waitFor();
    expect(await page.locator(".mic-warning").innerText()).toBe("No microphone detected. Connect one and click refresh.");
    expect(await select.count()).toBe(0);
    await p.close();
  });

  it("during the first device load the list holds only the system default", async () => {
    const p = await openPage(env, { hash: "/settings", answers: signedIn(user(), { list_audio_devices: { hold: true } }) });
    await p.page.locator(".mic-select").waitFor();
    expect(await p.page.locator(".mic-select option").allInnerTexts()).toEqual(["System default"]);
    await p.bridge.release("list_audio_devices", { error: "enumeration failed" });
    await p.page.locator(".mic-warning").waitFor();
    await p.close();
  });

  it("the link cards open the hotwords and feedback pages, by click or Enter", async () => {
    const p = await openSettings({}, "zh-CN");
    const { page } = p;
    expect(await page.locator(".settings-feedback-card").allInnerTexts()).toEqual(["个人热词\n配置专有名词、人名、产品名，帮助语音识别更准确", "反馈\n遇到问题或有建议？告诉我们"]);
    expect(await page.locator(".page-header-row h1").innerText()).toBe("设置");
    await page.click(".settings-feedback-card >> nth=0");
    await page.waitForURL(/#\/hotwords$/);
    await page.goBack();
    await page.locator(".settings-feedback-card >> nth=1").focus();
    await page.keyboard.press("Enter");
    await page.waitForURL(/#\/feedback$/);
    await p.close();
  });

  it("a failed read leaves the page empty", async () => {
    const p = await openPage(env, { hash: "/settings", answers: signedIn(user(), { get_settings: { error: "boom" } }) });
    await p.page.locator(".dashboard-main").waitFor();
    await p.waitForConsole("[settings] get_settings failed:");
    expect(await p.page.locator(".page-settings").count()).toBe(0);
    await p.close();
  });
});
