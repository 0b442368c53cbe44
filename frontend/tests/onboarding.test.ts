import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { settings, signedIn, signedOut, user } from "./support/fixtures";
import { openPage, startPages, until, type Answers, type Opened, type PagesEnv } from "./support/pages";

let env: PagesEnv;
beforeAll(async () => {
  env = await startPages();
});
afterAll(() => env?.close());

const newUser = (over: Answers = {}) => signedIn(user(), { get_onboarding_completed: { result: false }, ...over });
const STEP_NAMES = ["MicTestStep", "HotkeyTestStep", "PolishDemoStep", "CommandDemoStep", "TranslationDemoStep", "ReadyStep"];

async function openGuide(over: Answers = {}, o: { clock?: boolean; locale?: string } = {}): Promise<Opened> {
  const p = await openPage(env, { hash: "/onboarding", answers: newUser(over), ...o });
  await p.waitForConsole("[onboarding] MicTestStep mounted");
  return p;
}

/** Moves on to step `to`, finishing each demo on the way with a polished text. */
async function walk(p: Opened, from: number, to: number): Promise<void> {
  for (let i = from; i < to; i++) {
    if (i >= 2) await p.bridge.emit("polish-done", "done");
    const seen = countOf(p, STEP_NAMES[i + 1]);
    await p.page.locator(".onboarding-btn-primary:enabled").click();
    await p.waitForConsole(`[onboarding] ${STEP_NAMES[i + 1]} mounted`, seen + 1);
  }
}
const countOf = (p: Opened, step: string) => p.console.filter((l) => l.includes(`[onboarding] ${step} mounted`)).length;
const active = async (p: Opened) => (await p.bridge.invoked("set_onboarding_active")).map((a) => a.active);

describe("onboarding page", () => {
  it.each<{ name: string; answers: Answers; url: RegExp; shows: string }>([
    { name: "signed out", answers: signedOut(), url: /#\/login$/, shows: ".login-card" },
    { name: "already onboarded", answers: signedIn(), url: /#\/$/, shows: ".page-home" },
  ])("$name: redirected, and onboarding mode is switched on and off again", async (c) => {
    const p = await openPage(env, { hash: "/onboarding", answers: c.answers });
    await p.page.locator(c.shows).waitFor();
    expect(p.page.url()).toMatch(c.url);
    expect(await p.historyUnchanged()).toBe(true);
    await until(async () => (await active(p)).length === 2, "both onboarding-mode calls");
    expect(await active(p)).toEqual([true, false]);
    await p.close();
  });

  it("shows only the loading text until the account is known", async () => {
    const p = await openPage(env, { hash: "/onboarding", answers: newUser({ get_onboarding_completed: { hold: true } }) });
    await p.bridge.waitForHeld("get_onboarding_completed");
    expect(await p.page.locator(".onboarding").evaluate((e) => [e.className, (e as HTMLElement).innerText])).toEqual(["onboarding onboarding-loading", "Loading..."]);
    await p.bridge.release("get_onboarding_completed", { result: false });
    await p.page.locator(".onboarding-audio-bars").waitFor();
    expect(await active(p)).toEqual([true]);
    await p.close();
  });

  it("the progress bar follows the phases and moves the window", async () => {
    const p = await openGuide();
    const labels = () => p.page.locator(".onboarding-progress-label").evaluateAll((ls) => ls.map((l) => `${l.className}:${(l as HTMLElement).innerText}`));
    expect(await p.page.locator(".onboarding-progress").getAttribute("data-marlune-drag-region")).not.toBeNull();
    expect(await p.page.locator(".onboarding-progress-chevron").allInnerTexts()).toEqual([">", ">"]);
    expect(await labels()).toEqual(["onboarding-progress-label completed:Sign Up", "onboarding-progress-label active:Setup", "onboarding-progress-label:Try It"]);
    expect(await p.page.locator(".onboarding-back-btn").count()).toBe(0);
    await walk(p, 0, 2);
    expect(await labels()).toEqual(["onboarding-progress-label completed:Sign Up", "onboarding-progress-label completed:Setup", "onboarding-progress-label active:Try It"]);
    expect(await p.page.locator(".onboarding-back-btn").innerText()).toBe("Back");
    await p.close();
  });
});

describe("microphone step", () => {
  const devices = [
    { name: "USB Headset", is_default: false },
    { name: "Built-in Microphone", is_default: true },
  ];

  it("starts on the system default and saves a chosen device into the record read just then", async () => {
    const p = await openGuide({ list_audio_devices: { result: devices }, get_settings: { result: settings({ selected_microphone: "USB Headset" }) } });
    const { page, bridge } = p;
    expect(await page.locator(".onboarding-device-select").count()).toBe(0);
    await page.click(".onboarding-btn-secondary");
    const select = page.locator(".onboarding-device-select");
    await until(async () => (await select.inputValue()) === "Built-in Microphone", "the default device selected");
    expect(await select.locator("option:not([hidden])").allInnerTexts()).toEqual(["USB Headset", "Built-in Microphone (Default)"]);
    // The island was moved meanwhile: the save keeps the new layout.
    const moved = { mode: "docked", dock_edge: "left", dock_offset: 8, freeform_position: null, snap_enabled: true };
    await bridge.answer("get_settings", { result: settings({ island_layout: moved }) });
    await select.selectOption("USB Headset");
    await bridge.waitForCall("save_settings");
    expect(await bridge.invoked("save_settings")).toEqual([{ newSettings: settings({ island_layout: moved, selected_microphone: "USB Headset" }) }]);
    await page.click(".onboarding-btn-secondary");
    expect(await select.count()).toBe(0);
    await p.close();
  });

  it("with no default device nothing is selected", async () => {
    const p = await openGuide({ list_audio_devices: { result: [devices[0]] } });
    await p.page.click(".onboarding-btn-secondary");
    await p.page.locator(".onboarding-device-select option >> text=USB Headset").waitFor({ state: "attached" });
    expect(await p.page.locator(".onboarding-device-select").inputValue()).toBe("");
    await p.close();
  });

  it("keeps one level request in flight, eases the bars and stops asking when left", async () => {
    const p = await openGuide({ get_audio_rms: { hold: true } });
    const { page, bridge } = p;
    const heights = () => page.locator(".onboarding-audio-bar").evaluateAll((bars) => bars.map((b) => (b as HTMLElement).style.height));
    await bridge.waitForHeld("get_audio_rms");
    expect(await heights()).toEqual(Array(16).fill("4px"));
    await p.settle();
    expect((await bridge.invoked("get_audio_rms")).length).toBe(1);
    // Every target is 56 px from rms 0.14 up: each bar moves 35 % of the way.
    await bridge.release("get_audio_rms", { result: 0.5 });
    await until(async () => (await heights()).every((h) => h === "22.2px"), "bars at 22.2 px");
    await bridge.waitForCall("get_audio_rms", 2);
    await p.settle();
    expect((await bridge.invoked("get_audio_rms")).length).toBe(2);
    await bridge.release("get_audio_rms", { error: "no microphone" });
    await bridge.waitForCall("get_audio_rms", 3);
    expect(await heights()).toEqual(Array(16).fill("22.2px"));
    await bridge.answer("get_audio_rms", { result: 0 });
    await walk(p, 0, 1);
    await bridge.release("get_audio_rms", { result: 1 });
    await p.settle();
    const calls = (await bridge.invoked("get_audio_rms")).length;
    await p.settle();
    expect((await bridge.invoked("get_audio_rms")).length).toBe(calls);
    await p.close();
  });
});

describe("trigger-key step", () => {
  const tiles = (p: Opened) =>
    p.page.locator(".onboarding-keyboard-row").last().locator(".onboarding-key").evaluateAll((ks) => ks.map((k) => (k.classList.contains("highlighted") ? `[${(k as HTMLElement).innerText}]` : (k as HTMLElement).innerText)).join(" | "));

  it.each<{ trigger: string; hold: string; label: string; idle: string; held: string }>([
    { trigger: "AltRight", hold: "AltRight", label: "Right Alt", idle: "Ctrl | Win | Alt | Space | Alt | Ctrl", held: "Ctrl | Win | [Alt] | Space | [Alt] | Ctrl" },
    { trigger: "ControlLeft", hold: "ControlLeft", label: "Left Ctrl", idle: "Ctrl | Win | Ctrl | Space | Ctrl | Ctrl", held: "[Ctrl] | Win | [Ctrl] | Space | [Ctrl] | [Ctrl]" },
    { trigger: "MetaLeft", hold: "MetaLeft", label: "Win", idle: "Ctrl | Win | Win | Space | Alt | Ctrl", held: "Ctrl | [Win] | [Win] | Space | Alt | Ctrl" },
    { trigger: "AltAny", hold: "AltLeft", label: "AltAny", idle: "Ctrl | Win | Alt | Space | Alt | Ctrl", held: "Ctrl | Win | Alt | Space | Alt | Ctrl" },
    { trigger: "F5", hold: "F5", label: "F5", idle: "Ctrl | Win | Alt | Space | Alt | Ctrl", held: "Ctrl | Win | Alt | Space | Alt | Ctrl" },
  ])("keyboard picture with $trigger", async (c) => {
    const p = await openGuide({ get_settings: { result: settings({ hotkey_trigger: c.trigger }) } });
    await walk(p, 0, 1);
    await p.waitForConsole(`[onboarding] HotkeyTestStep: trigger = ${c.trigger}`);
    await until(async () => (await p.page.locator(".onboarding-step-desc .onboarding-kbd").innerText()) === c.label, "the trigger's label");
    expect(await p.page.locator(".onboarding-step-desc").innerText()).toBe(`We recommend using ${c.label}, located at the bottom of your keyboard.`);
    expect(await p.page.locator(".onboarding-keyboard-row").count()).toBe(4);
    expect(await tiles(p)).toBe(c.idle);
    await p.page.keyboard.down(c.hold);
    if (c.held !== c.idle) await until(async () => (await tiles(p)) === c.held, "the lit tiles");
    else await p.settle();
    expect(await tiles(p)).toBe(c.held);
    await p.page.keyboard.up(c.hold);
    await until(async () => (await tiles(p)) === c.idle, "the tiles dark again");
    await p.close();
  });

  it("the keyboard picture fits its column at the window's opening size, 920 × 640", async () => {
    const p = await openPage(env, { hash: "/onboarding", answers: newUser(), viewport: { width: 920, height: 640 } });
    await p.waitForConsole("[onboarding] MicTestStep mounted");
    await walk(p, 0, 1);
    const outside = await p.page.evaluate(() => {
      const column = document.querySelector(".onboarding-step-right")!.getBoundingClientRect();
      return [...document.querySelectorAll(".onboarding-key")]
        .map((k) => k.getBoundingClientRect())
        .filter((r) => r.left < column.left || r.right > column.right).length;
    });
    expect(outside).toBe(0);
    await p.close();
  });

  it("records only keys the settings can store; a refused save puts the old key back", async () => {
    const p = await openGuide();
    const { page, bridge } = p;
    await walk(p, 0, 1);
    await p.waitForConsole("[onboarding] HotkeyTestStep: trigger = AltRight");
    const label = () => page.locator(".onboarding-step-desc .onboarding-kbd").innerText();
    await page.evaluate(() => {
      const w = window as unknown as { prevented: boolean[] };
      w.prevented = [];
      window.addEventListener("keydown", (e) => setTimeout(() => w.prevented.push(e.defaultPrevented)));
    });
    await page.click(".onboarding-btn-secondary >> text=No, change hotkey");
    await page.locator(".onboarding-instruction >> text=Press the key you want to use...").waitFor();
    for (const key of ["KeyA", "MetaRight", "Digit1"]) await page.keyboard.press(key);
    await p.settle();
    expect(await page.locator(".onboarding-btn-secondary").innerText()).toBe("Cancel");
    expect(await page.evaluate(() => (window as unknown as { prevented: boolean[] }).prevented)).toEqual([true, true, true]);
    expect(await bridge.invoked("save_settings")).toEqual([]);
    await page.keyboard.press("F5");
    await until(async () => (await label()) === "F5", "F5 shown");
    await bridge.waitForCall("save_settings");
    expect(await bridge.invoked("save_settings")).toEqual([{ newSettings: settings({ hotkey_trigger: "F5" }) }]);
    expect(await page.locator(".onboarding-instruction").count()).toBe(0);

    await bridge.answer("save_settings", { error: "Invalid settings: unknown trigger key" });
    await page.click(".onboarding-btn-secondary");
    await page.keyboard.press("ShiftLeft");
    await bridge.waitForCall("save_settings", 2);
    await until(async () => (await label()) === "F5", "F5 back after the refused save");
    await p.close();
  });

  it("suppresses the hotkey exactly while shown; Back restarts the microphone step", async () => {
    const p = await openGuide();
    const { page, bridge } = p;
    const suppressed = async () => (await bridge.invoked("set_hotkey_suppressed")).map((a) => a.suppressed);
    await walk(p, 0, 1);
    await until(async () => (await suppressed()).length === 1, "the suppression");
    await page.click(".onboarding-back-btn");
    await p.waitForConsole("[onboarding] MicTestStep mounted", 2);
    await until(async () => (await suppressed()).length === 2, "the suppression lifted");
    await bridge.waitForCall("list_audio_devices", 2);
    expect(await page.locator(".onboarding-audio-bar").evaluateAll((bs) => bs.every((b) => (b as HTMLElement).style.height === "4px"))).toBe(true);
    await walk(p, 0, 1);
    await until(async () => (await suppressed()).length === 3, "suppressed again");
    expect(await suppressed()).toEqual([true, false, true]);
    await p.close();
  });

  it("a hidden dashboard hands back the key, onboarding mode and the instruction; shown again, the same step takes them", async () => {
    const p = await openGuide();
    const { page, bridge } = p;
    const calls = async (command: string, key: string) => (await bridge.invoked(command)).map((a) => a[key]);
    const visibility = (state: "hidden" | "visible") =>
      page.evaluate((s) => {
        Object.defineProperty(document, "visibilityState", { value: s, configurable: true });
        document.dispatchEvent(new Event("visibilitychange"));
      }, state);
    await walk(p, 0, 1);
    await until(async () => (await calls("set_hotkey_suppressed", "suppressed")).length === 1, "the suppression");
    await visibility("hidden");
    await until(async () => (await calls("set_onboarding_active", "active")).length === 2, "onboarding mode off");
    expect(await calls("set_hotkey_suppressed", "suppressed")).toEqual([true, false]);
    await visibility("visible");
    await until(async () => (await calls("set_onboarding_active", "active")).length === 3, "onboarding mode on again");
    expect(await calls("set_hotkey_suppressed", "suppressed")).toEqual([true, false, true]);
    expect(await calls("set_onboarding_active", "active")).toEqual([true, false, true]);
    expect(await page.locator(".onboarding-keyboard").count()).toBe(1);
    await walk(p, 1, 4);
    await until(async () => (await calls("set_onboarding_command_instruction", "instruction")).length === 1, "the instruction");
    await visibility("hidden");
    await until(async () => (await calls("set_onboarding_command_instruction", "instruction")).length === 2, "the instruction cleared");
    await visibility("visible");
    await until(async () => (await calls("set_onboarding_command_instruction", "instruction")).length === 3, "the instruction again");
    expect(await calls("set_onboarding_command_instruction", "instruction")).toEqual(["翻译成英文", "", "翻译成英文"]);
    expect(await calls("set_onboarding_active", "active")).toEqual([true, false, true, false, true]);
    await p.close();
  });
});

describe("try-it demos", () => {
  const PLACEHOLDER = { 2: "Hold Right Alt and start speaking...", 3: "Double-tap Right Alt and start speaking...", 4: "Double-tap Right Alt and start speaking..." } as Record<number, string>;
  const CANNED = { 2: "老板您好，今日身体不适，希望可以请假一天", 3: "1、椅子\n2、露营车\n3、桌子\n零食", 4: "Let's sync up on this proposal again next Monday" } as Record<number, string>;
  const result = (text: string) => ({ result_text: text, raw_command: "say it", intent: "command", target_type: "new_content" });

  it.each<{ name: string; step: number; events: Array<[string, unknown?]>; card: string | null; done: boolean }>([
    { name: "polish: recording", step: 2, events: [["recording-started"]], card: null, done: false },
    { name: "polish: a polished text", step: 2, events: [["recording-started"], ["processing-started"], ["polish-done", "Dear boss,\nI am unwell."]], card: "Dear boss, I am unwell.", done: true },
    { name: "polish: recording again hides the result", step: 2, events: [["polish-done", "x"], ["recording-started"]], card: null, done: false },
    { name: "polish: a result outlives processing-started", step: 2, events: [["polish-done", "x"], ["processing-started"], ["recording-cancelled"]], card: "x", done: true },
    { name: "polish: an error shows the sample", step: 2, events: [["recording-started"], ["recording-error", "网络错误"]], card: CANNED[2], done: true },
    { name: "polish: a cancelled recording", step: 2, events: [["recording-started"], ["recording-cancelled"]], card: null, done: false },
    { name: "polish: a command result is not heard", step: 2, events: [["command-result", result("list")]], card: null, done: false },
    { name: "command: its result keeps line breaks", step: 3, events: [["recording-started"], ["processing-started"], ["command-result", result("a\nb")]], card: "a\nb", done: true },
    { name: "command: an empty result changes nothing", step: 3, events: [["command-result", result("")]], card: null, done: false },
    { name: "command: a plain dictation also completes it", step: 3, events: [["polish-done", "plain"]], card: "plain", done: true },
    { name: "command: the sample, one line each", step: 3, events: [["recording-error", "boom"]], card: CANNED[3], done: true },
    { name: "translation: a result runs together", step: 4, events: [["command-result", result("Hello\nthere")]], card: "Hello there", done: true },
  ])("$name", async (c) => {
    const p = await openGuide();
    await walk(p, 0, c.step);
    for (const [event, payload] of c.events) await p.bridge.emit(event, payload ?? null);
    await p.settle();
    const body = p.page.locator(".onboarding-chat-body");
    if (c.card === null) expect(await body.locator(".onboarding-chat-placeholder").innerText()).toBe(PLACEHOLDER[c.step]);
    else expect(await body.innerText()).toBe(c.card);
    expect(await p.page.locator(".onboarding-btn-primary").isEnabled()).toBe(c.done);
    await p.close();
  });

  it("the translation step sets the instruction while shown; Back and Continue clear it", async () => {
    const p = await openGuide();
    const instructions = async () => (await p.bridge.invoked("set_onboarding_command_instruction")).map((a) => a.instruction);
    await walk(p, 0, 4);
    expect(await p.page.locator(".onboarding-step-title-row").innerText()).toBe("Translation\nRight Alt\n+\nRight Alt");
    expect(await p.page.locator(".onboarding-instruction").innerText()).toBe("Double-tap Right Alt, read the text below, then tap Right Alt once more to insert");
    expect(await p.page.locator(".onboarding-instruction strong").allInnerTexts()).toEqual(["Right Alt", "Right Alt"]);
    await until(async () => (await instructions()).length === 1, "the instruction");
    await p.page.click(".onboarding-back-btn");
    await p.waitForConsole("[onboarding] CommandDemoStep mounted", 2);
    await walk(p, 3, 5);
    await until(async () => (await instructions()).length === 4, "four instruction calls");
    expect(await instructions()).toEqual(["翻译成英文", "", "翻译成英文", ""]);
    expect(await p.bridge.listenerCount("command-result")).toBe(0);
    await p.close();
  });

  it("with nothing back, the sample shows 30 s after the mount or after the recording that cleared a result", async () => {
    const p = await openGuide({}, { clock: true });
    const { page, bridge } = p;
    await walk(p, 0, 1);
    await page.locator(".onboarding-btn-primary").click();
    await p.waitForConsole("[onboarding] PolishDemoStep mounted");
    const card = () => page.locator(".onboarding-chat-body").innerText();
    await page.clock.runFor(29_000);
    expect(await card()).toBe(PLACEHOLDER[2]);
    await bridge.emit("polish-done", "early");
    await bridge.emit("recording-started");
    await page.clock.runFor(29_000);
    expect(await card()).toBe(PLACEHOLDER[2]);
    expect(p.console.some((l) => l.includes("fallback timeout triggered"))).toBe(false);
    await page.clock.runFor(1_500);
    await p.waitForConsole("[onboarding] PolishDemoStep: fallback timeout triggered");
    await until(async () => (await card()) === CANNED[2], "the sample");
    expect(await page.locator(".onboarding-btn-primary").isEnabled()).toBe(true);
    await p.close();
  });
});

describe("look", () => {
  const colours = (p: Opened) =>
    p.page.evaluate(() => {
      const bg = (s: string) => getComputedStyle(document.querySelector(s)!).backgroundColor;
      return [bg(".onboarding"), bg(".onboarding-step-right"), bg(".onboarding-btn-primary"), getComputedStyle(document.querySelector(".onboarding-audio-bar")!).height];
    });

  it("light by default, dark with the system, switched live; the meter's bars never drop below 6 px", async () => {
    const p = await openPage(env, { hash: "/onboarding", answers: newUser(), colorScheme: "light" });
    await p.page.locator(".onboarding-audio-bar").first().waitFor();
    expect(await colours(p)).toEqual(["rgb(245, 245, 247)", "rgb(234, 234, 236)", "rgb(29, 29, 31)", "6px"]);
    await p.page.emulateMedia({ colorScheme: "dark" });
    await until(async () => (await colours(p))[0] === "rgb(22, 22, 24)", "the dark guide");
    expect(await colours(p)).toEqual(["rgb(22, 22, 24)", "rgb(28, 28, 30)", "rgba(245, 245, 247, 0.92)", "6px"]);
    await p.close();
  });
});

describe("finishing", () => {
  it("the ready step completes onboarding and opens the home page; a refused completion stays", async () => {
    const p = await openGuide({ set_onboarding_completed: { error: "IO error: disk full" } });
    const { page, bridge } = p;
    await walk(p, 0, 5);
    expect(await page.locator(".onboarding-ready-feature").allInnerTexts()).toEqual(["✨\nPro Writer\nPolish", "⭐\nPower User\nCommand", "🌐\nBilingual Pro\nTranslation"]);
    expect(await page.locator(".onboarding-back-btn").count()).toBe(0);
    await page.click(".onboarding-ready-btn");
    await bridge.waitForCall("set_onboarding_completed");
    await p.waitForConsole("[onboarding] completing onboarding failed:");
    expect(await page.locator(".onboarding-ready").count()).toBe(1);
    await bridge.answer("set_onboarding_completed", { result: null });
    await page.click(".onboarding-ready-btn");
    await page.locator(".page-home").waitFor();
    expect(page.url()).toMatch(/#\/$/);
    expect(await bridge.invoked("set_onboarding_completed")).toEqual([{ completed: true }, { completed: true }]);
    await until(async () => (await active(p)).length === 2, "onboarding mode off");
    expect(await active(p)).toEqual([true, false]);
    await p.close();
  });

  it("speaks Chinese", async () => {
    const p = await openGuide({}, { locale: "zh-CN" });
    expect(await p.page.locator(".onboarding-step-title").innerText()).toBe("口述以测试您的麦克风");
    expect(await p.page.locator(".onboarding-btn-row").innerText()).toBe("不，换个麦克风\n是的，继续");
    await walk(p, 0, 1);
    await until(async () => (await p.page.locator(".onboarding-step-desc").innerText()) === "我们推荐使用 Right Alt 键，位于键盘底部。", "the Chinese description");
    await p.close();
  });
});
