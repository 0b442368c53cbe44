import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { signedIn, signedOut, stats, user, type User } from "./support/fixtures";
import { openPage, startPages, until, type Answers, type PagesEnv } from "./support/pages";

let env: PagesEnv;
beforeAll(async () => {
  env = await startPages();
});
afterAll(() => env?.close());

const newUser = (over: Answers) => signedIn(user(), { get_onboarding_completed: { result: false }, ...over });

// A chunk of the page's scripts, held back until the test lets it through: by default that of
// the views but the sign-in page.
function holdChunk(chunk = /\/assets\/laterViews-[\w-]+\.js$/) {
  let release = () => {};
  const released = new Promise<void>((r) => (release = r));
  let requested = false;
  return {
    beforeLoad: async (page: Page) => {
      await page.route(chunk, async (route) => {
        requested = true;
        await released;
        await route.continue();
      });
    },
    requested: () => requested,
    release,
  };
}

describe("the views after the first", () => {
  it("the sign-in page shows without them, and they load once it is drawn", async () => {
    const views = holdChunk();
    const p = await openPage(env, { answers: signedOut(), beforeLoad: views.beforeLoad });
    await p.page.locator(".login-card").waitFor();
    await until(views.requested, "the views asked for after the sign-in page");
    const arrived = p.page.waitForResponse(/\/assets\/laterViews-[\w-]+\.js$/);
    views.release();
    expect((await arrived).ok()).toBe(true);
    await p.settle();
    expect(await p.page.locator(".login-card").count()).toBe(1);
    await p.close();
  });

  it("a signed-in start keeps the loading screen until they are in", async () => {
    const views = holdChunk();
    const p = await openPage(env, { answers: signedIn(), beforeLoad: views.beforeLoad });
    await until(views.requested, "the views asked for");
    await p.bridge.waitForCall("get_onboarding_completed");
    await p.settle();
    expect(await p.page.locator(".guard-loading").innerText()).toBe("Loading...\nVerifying login status");
    views.release();
    await p.page.locator(".page-home").waitFor();
    expect(await p.page.locator(".guard-loading").count()).toBe(0);
    await p.close();
  });
});

describe("the sign-in page drawn before the app", () => {
  it.each(["en-US", "zh-CN"])("is taken over in place, and a press made before the app came counts (%s)", async (locale) => {
    const app = holdChunk(/\/assets\/mount-[\w-]+\.js$/);
    const p = await openPage(env, { locale, answers: signedOut(), beforeLoad: app.beforeLoad });
    const { page, bridge } = p;
    await page.locator(".login-card").waitFor();
    expect(page.url()).toMatch(/#\/login$/);
    expect(await p.historyUnchanged()).toBe(true);
    await page.evaluate(() => ((window as { card?: Element | null }).card = document.querySelector(".login-card")));
    await page.click(".login-btn-google");
    await until(app.requested, "the app's scripts asked for");
    app.release();
    await page.locator(".login-footer").waitFor();
    expect(await bridge.invoked("auth_start_login")).toEqual([{ provider: "google" }]);
    expect(await page.evaluate(() => (window as { card?: Element | null }).card === document.querySelector(".login-card"))).toBe(true);
    expect(p.console.filter((l) => l.includes("drawn anew"))).toEqual([]);
    await p.close();
  });
});

describe("guard", () => {
  it("shows the loading screen until both start-up checks have answered", async () => {
    const p = await openPage(env, { answers: signedOut({ auth_get_current_user: { hold: true } }) });
    await p.bridge.waitForHeld("auth_get_current_user");
    expect(await p.page.locator(".guard-loading").innerText()).toBe("Loading...\nVerifying login status");
    await p.bridge.release("auth_get_current_user", { result: null });
    await p.page.waitForURL(/#\/login$/);
    await p.close();
  });

  it.each<{ name: string; hash?: string; answers: Answers; url: RegExp; shows: string; completes?: boolean }>([
    { name: "signed out", answers: signedOut(), url: /#\/login$/, shows: ".login-card" },
    { name: "signed out on a guarded page", hash: "/settings", answers: signedOut(), url: /#\/login$/, shows: ".login-card" },
    { name: "signed out on an unknown path", hash: "/nowhere", answers: signedOut(), url: /#\/login$/, shows: ".login-card" },
    { name: "onboarding done but signed out", answers: signedOut({ get_onboarding_completed: { result: true } }), url: /#\/login$/, shows: ".login-card" },
    { name: "a failed user check", answers: signedOut({ auth_get_current_user: { error: "boom" } }), url: /#\/login$/, shows: ".login-card" },
    { name: "a new user without dictations", answers: newUser({}), url: /#\/onboarding$/, shows: ".onboarding-step-layout" },
    { name: "a failed onboarding check", answers: newUser({ get_onboarding_completed: { error: "boom" } }), url: /#\/onboarding$/, shows: ".onboarding-step-layout" },
    { name: "a failed statistics read", answers: newUser({ get_stats_summary: { error: "db" } }), url: /#\/onboarding$/, shows: ".onboarding-step-layout" },
    { name: "a new user who has dictated", answers: newUser({ get_stats_summary: { result: stats(3) } }), url: /index\.html$/, shows: ".page-home", completes: true },
    { name: "signed in on an unknown path", hash: "/no/where?id=3", answers: signedIn(), url: /#\/$/, shows: ".page-home" },
    { name: "signed in, letter case and a trailing slash", hash: "/Settings/", answers: signedIn(), url: /#\/Settings\/$/, shows: ".page-settings" },
  ])("$name", async (c) => {
    const p = await openPage(env, { hash: c.hash, answers: c.answers });
    await p.page.locator(c.shows).waitFor();
    expect(p.page.url()).toMatch(c.url);
    // Redirects replace the entry they leave.
    expect(await p.historyUnchanged()).toBe(true);
    expect(await p.bridge.invoked("set_onboarding_completed")).toEqual(c.completes ? [{ completed: true }] : []);
    await p.close();
  });
});

describe("sidebar", () => {
  it("marks the entry of the current route and adds a history entry per click", async () => {
    const p = await openPage(env, { answers: signedIn() });
    const { page } = p;
    await page.locator(".sidebar").waitFor();
    expect(await page.locator(".sidebar-logo").getAttribute("data-marlune-drag-region")).not.toBeNull();
    const cases: Array<[string, string[]]> = [
      ["/", ["Home"]],
      ["/history", ["History"]],
      ["/settings", ["Settings"]],
      ["/account", ["Account"]],
      ["/hotwords", []],
      ["/hotwords/edit", []],
      ["/feedback", []],
    ];
    for (const [path, active] of cases) {
      await page.evaluate((h) => (location.hash = h), path);
      await page.waitForURL(new RegExp(`#${path}$`));
      await page.locator(".dashboard-main").waitFor();
      // The sidebar renders after the address changes; a loaded machine may take a moment.
      const marked = () => page.locator(".nav-item.active .nav-label").allInnerTexts();
      await until(async () => JSON.stringify(await marked()) === JSON.stringify(active), `the entry of ${path}`).catch(() => {});
      expect(await marked(), path).toEqual(active);
    }
    const before = await page.evaluate(() => history.length);
    await page.click(".nav-item >> text=History");
    await page.waitForURL(/#\/history$/);
    expect(await page.evaluate(() => history.length)).toBe(before + 1);
    expect(await page.locator(".nav-item.active .nav-icon").evaluate((e) => getComputedStyle(e).opacity)).toBe("1");
    expect(await page.locator(".nav-item:not(.active) .nav-icon").first().evaluate((e) => getComputedStyle(e).opacity)).toBe("0.85");
    await p.close();
  });

  it.each<{ name: string; user: User; avatar: string | null; initial: string; label: string }>([
    { name: "picture and name", user: user({ avatar_url: "/app-icon.png" }), avatar: "/app-icon.png", initial: "", label: "Ada Lovelace" },
    { name: "no name", user: user({ email: "grace@example.org", display_name: null }), avatar: null, initial: "G", label: "grace" },
    { name: "an empty name", user: user({ email: "éva@example.org", display_name: "" }), avatar: null, initial: "É", label: "éva" },
    { name: "markup in the name", user: user({ display_name: "<b>Ann</b> & co" }), avatar: null, initial: "A", label: "<b>Ann</b> & co" },
  ])("user row: $name", async (c) => {
    const p = await openPage(env, { answers: signedIn(c.user) });
    const row = p.page.locator(".sidebar-user");
    await row.waitFor();
    const img = row.locator(".user-avatar img");
    expect(await img.count()).toBe(c.avatar ? 1 : 0);
    if (c.avatar) expect([await img.getAttribute("src"), await img.getAttribute("alt")]).toEqual([c.avatar, ""]);
    expect(await row.locator(".user-avatar").innerText()).toBe(c.initial);
    expect(await row.locator(".user-name").innerText()).toBe(c.label);
    expect(await p.page.locator(".version-tag").innerText()).toBe("v0.1.0");
    await p.close();
  });

  it("a long name stays on one line, cut with an ellipsis", async () => {
    const p = await openPage(env, { answers: signedIn(user({ display_name: "Augusta Ada King, Countess of Lovelace and Mathematician" })) });
    const name = p.page.locator(".user-name");
    await name.waitFor();
    const box = await name.evaluate((e) => ({ cut: e.scrollWidth > e.clientWidth, style: getComputedStyle(e).textOverflow, height: e.clientHeight }));
    expect(box).toMatchObject({ cut: true, style: "ellipsis" });
    expect(box.height).toBeLessThan(20);
    await p.close();
  });
});

describe("account context", () => {
  const signOut = async (answers: Answers, o: { pause?: boolean } = {}) => {
    const p = await openPage(env, { hash: "/account", answers, clock: true });
    // Paused, the page's time moves only when the test moves it, however slow the machine.
    if (o.pause) {
      await p.page.locator(".sign-out-btn").waitFor();
      await p.page.clock.pauseAt(Date.now() + 60_000);
    }
    await p.page.click(".sign-out-btn");
    await p.page.waitForURL(/#\/login$/);
    return p;
  };
  const focus = (p: Awaited<ReturnType<typeof openPage>>) => p.page.evaluate(() => window.dispatchEvent(new Event("focus")));

  it("after a sign-out no event or focus brings the user back, but hotwords still sync", async () => {
    const p = await signOut(signedIn());
    const { bridge } = p;
    const reads = (await bridge.invoked("auth_get_current_user")).length;
    await bridge.emit("auth-restored");
    await p.waitForConsole("[auth-ctx] received auth-restored event, loggedOut= true");
    await bridge.emit("auth-user-ready", user({ id: "u-2" }));
    await p.waitForConsole("[auth-ctx] received auth-user-ready event");
    await p.page.clock.fastForward(6000);
    await focus(p);
    await p.waitForConsole("[auth-ctx] focus/visible event");
    await bridge.emit("hotword-sync-needed");
    await bridge.waitForCall("sync_hotwords");
    await p.settle();
    expect((await bridge.invoked("auth_get_current_user")).length).toBe(reads);
    expect(await bridge.invoked("auth_logout")).toEqual([{}]);
    expect(p.page.url()).toMatch(/#\/login$/);
    expect(await p.page.locator(".sidebar").count()).toBe(0);
    await p.close();
  });

  it("focus re-reads the user only 5000 ms after a sign-out, once a sign-in has started", async () => {
    const p = await signOut(signedIn(), { pause: true });
    const { bridge, page } = p;
    await bridge.answer("auth_get_current_user", { result: null });
    const reads = (await bridge.invoked("auth_get_current_user")).length;
    await focus(p);
    await p.waitForConsole("[auth-ctx] Skipping auto-restore - recent logout detected");
    await page.click(".login-btn-google");
    await bridge.waitForCall("auth_start_login");
    await page.clock.fastForward(3000);
    await focus(p);
    await p.waitForConsole("[auth-ctx] Skipping auto-restore - recent logout detected", 2);
    expect((await bridge.invoked("auth_get_current_user")).length).toBe(reads);
    await page.clock.fastForward(2000);
    await focus(p);
    await bridge.waitForCall("auth_get_current_user", reads + 1);
    await bridge.emit("auth-user-ready", user({ id: "u-2" }));
    // Through the guide, which sends an onboarded user on to the home page.
    await page.locator(".page-home").waitFor();
    await p.close();
  });

  it("a focus while signed out picks up a sign-in made elsewhere", async () => {
    const p = await openPage(env, { answers: signedOut({ get_onboarding_completed: { result: true } }) });
    await p.page.locator(".login-card").waitFor();
    await p.bridge.answer("auth_get_current_user", { result: user() });
    await p.page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
    await p.page.locator(".page-home").waitFor();
    await p.close();
  });

  it("a sign-in that finished while the page was starting is picked up after subscribing", async () => {
    const p = await openPage(env, { answers: signedOut({ auth_get_current_user: { hold: true }, get_onboarding_completed: { result: true } }) });
    const { bridge, page } = p;
    await bridge.waitForHeld("auth_get_current_user");
    await bridge.waitForCall("auth_get_current_user", 2);
    await bridge.release("auth_get_current_user", { result: user() }, 1); // the post-subscription check
    await bridge.release("auth_get_current_user", { result: null }); // the start-up check, later: no change
    await page.locator(".page-home").waitFor();
    await p.close();
  });
});

describe("a refused subscription", () => {
  it.each(["auth-restored", "auth-user-ready", "hotword-sync-needed"])("of %s: the page still says it listens and hears the rest", async (event) => {
    const p = await openPage(env, { answers: signedIn(user(), { ["event:listen:" + event]: { error: "refused" }, sync_hotwords: { result: null } }) });
    const { bridge } = p;
    await until(async () => (await bridge.shellCalls("event", "listening")).length === 1, "the page announcing its listeners");
    await p.waitForConsole(`[events] listen ${event} failed:`);
    if (event !== "hotword-sync-needed") {
      await bridge.emit("hotword-sync-needed");
      await bridge.waitForCall("sync_hotwords");
    }
    await p.page.locator(".page-home").waitFor();
    await p.close();
  });
});

describe("history and statistics", () => {
  it("every finished dictation reloads the newest history and the statistics", async () => {
    const p = await openPage(env, { answers: signedIn() });
    const { bridge } = p;
    await bridge.waitForCall("get_history");
    await bridge.waitForCall("get_stats_summary");
    await bridge.waitForListener("history-added");
    await bridge.emit("history-added", { id: 7, created_at: "2026-01-02 10:00:00", raw_text: "a", polished_text: "A", context: "Chat" });
    await bridge.waitForCall("get_history", 2);
    await bridge.waitForCall("get_stats_summary", 2);
    const page1 = { search: null, limit: 100, offset: 0 };
    expect(await bridge.invoked("get_history")).toEqual([page1, page1]);
    await p.close();
  });
});
