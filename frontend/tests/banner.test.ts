import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { signedIn, signedOut, user } from "./support/fixtures";
import { openPage, startPages, until, type Answers, type Opened, type PagesEnv } from "./support/pages";

let env: PagesEnv;
beforeAll(async () => {
  env = await startPages();
});
afterAll(() => env?.close());

type Perm = Answers[string];
const perm = (is_macos: boolean, accessibility: boolean): Perm => ({ result: { is_macos, accessibility } });
const checks = async (p: Opened) => (await p.bridge.invoked("check_permissions")).length;
const shown = (p: Opened) => p.page.locator(".permission-banner").count().then((n) => n === 1);

/** Answers the next check with `answer` and moves the page's clock to it. */
async function nextCheck(p: Opened, answer: Perm): Promise<void> {
  const before = await checks(p);
  await p.bridge.answer("check_permissions", answer);
  await p.page.clock.runFor(2_000);
  await p.bridge.waitForCall("check_permissions", before + 1);
}

async function openHome(first: Perm, hash?: string): Promise<Opened> {
  const p = await openPage(env, { hash, answers: signedIn(user(), { check_permissions: first }), clock: true });
  await p.page.locator(".dashboard-main").waitFor();
  await p.bridge.waitForCall("check_permissions");
  await p.page.clock.pauseAt(Date.now() + 60_000);
  return p;
}

describe("permission banner", () => {
  it.each<{ name: string; answers: Perm[]; visible: boolean[] }>([
    { name: "this build (not a Mac)", answers: [perm(false, false), perm(false, true)], visible: [false, false] },
    { name: "granted", answers: [perm(true, true)], visible: [false] },
    { name: "missing, then granted, then revoked", answers: [perm(true, false), perm(true, true), perm(true, false)], visible: [true, false, true] },
    { name: "a failed check keeps the last answer", answers: [perm(true, false), { error: "boom" }, perm(true, true)], visible: [true, true, false] },
    { name: "nothing before the first answer", answers: [{ error: "boom" }, perm(true, false)], visible: [false, true] },
  ])("$name", async (c) => {
    const p = await openHome(c.answers[0]);
    const seen: boolean[] = [];
    for (let i = 0; i < c.answers.length; i++) {
      if (i > 0) await nextCheck(p, c.answers[i]);
      if (c.visible[i]) await p.page.locator(".permission-banner").waitFor();
      else await until(async () => !(await shown(p)), "the banner hidden");
      seen.push(await shown(p));
    }
    expect(seen).toEqual(c.visible);
    await p.close();
  });

  it("opens the system pane; a dismissal holds across pages while the checks go on", async () => {
    const p = await openHome(perm(true, false));
    const { page, bridge } = p;
    const banner = page.locator(".permission-banner");
    await banner.waitFor();
    expect((await banner.innerText()).replace(/\n+/g, "\n")).toBe(
      "Accessibility permission required\nEnable Marlune in System Settings → Privacy & Security → Accessibility. Hotkeys will work immediately after granting access.\nOpen System Settings\n✕",
    );
    expect(await page.locator(".perm-btn-dismiss").getAttribute("title")).toBe("Dismiss");
    await page.click(".perm-btn-primary");
    await bridge.waitForCall("open_accessibility_settings");
    expect(await shown(p)).toBe(true);
    await page.click(".perm-btn-dismiss");
    await until(async () => !(await shown(p)), "dismissed");
    await page.click(".nav-item >> text=Settings");
    await page.locator(".page-settings").waitFor();
    await nextCheck(p, perm(true, false));
    await nextCheck(p, perm(true, false));
    expect(await shown(p)).toBe(false);
    await p.close();
  });

  it.each<{ name: string; hash: string; answers: Answers; shows: string }>([
    { name: "the sign-in page", hash: "/login", answers: signedOut({ check_permissions: perm(true, false) }), shows: ".login-card" },
    {
      name: "the first-run guide",
      hash: "/onboarding",
      answers: signedIn(user(), { get_onboarding_completed: { result: false }, check_permissions: perm(true, false) }),
      shows: ".onboarding-step-layout",
    },
  ])("never on $name", async (c) => {
    const p = await openPage(env, { hash: c.hash, answers: c.answers });
    await p.page.locator(c.shows).waitFor();
    await p.settle();
    expect(await p.bridge.invoked("check_permissions")).toEqual([]);
    expect(await shown(p)).toBe(false);
    await p.close();
  });

  it("checks every 2 s from mount", async () => {
    const p = await openHome(perm(false, false));
    const at = await checks(p);
    for (let i = 1; i <= 3; i++) {
      await p.page.clock.runFor(1_999);
      expect(await checks(p)).toBe(at + i - 1);
      await p.page.clock.runFor(1);
      await p.bridge.waitForCall("check_permissions", at + i);
    }
    await p.close();
  });
});
