import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { signedIn, signedOut, user } from "./support/fixtures";
import { openPage, startPages, until, type PagesEnv } from "./support/pages";

let env: PagesEnv;
beforeAll(async () => {
  env = await startPages();
});
afterAll(() => env?.close());

describe("login page", () => {
  it.each(["google", "email"])("starts the %s sign-in in the browser and waits", async (provider) => {
    const p = await openPage(env, { hash: "/login", answers: signedOut() });
    const { page, bridge } = p;
    await page.locator(".login-card").waitFor();
    // The card can show before the app that sends the view's event has loaded.
    await until(async () => (await bridge.invoked("track_analytics_event")).length > 0, "the sign-in view's event");
    expect(await bridge.invoked("track_analytics_event")).toEqual([{ event: "login_view_opened", properties: { entry: "desktop_login_page" } }]);

    await page.click(`.login-btn-${provider}`);
    await page.locator(".login-footer").waitFor();
    expect(await bridge.invoked("auth_start_login")).toEqual([{ provider }]);
    const other = provider === "google" ? "email" : "google";
    expect(await page.locator(`.login-btn-${provider} .login-spinner`).count()).toBe(1);
    expect(await page.locator(`.login-btn-${other} .login-spinner`).count()).toBe(0);
    expect(await page.locator(`.login-btn-${other} .login-btn-icon`).count()).toBe(1);
    expect(await page.locator(".login-btn:disabled").count()).toBe(2);
    expect(await page.textContent(".login-footer")).toBe("Complete login in browser to continue");
    await p.close();
  });

  it("a failed start makes the buttons usable again and shows nothing", async () => {
    const p = await openPage(env, { hash: "/login", answers: signedOut({ auth_start_login: { hold: true } }) });
    const { page, bridge } = p;
    await page.click(".login-btn-google");
    await bridge.waitForHeld("auth_start_login");
    // A second press while the first start is under way does nothing.
    await page.click(".login-btn-email", { force: true });
    await bridge.release("auth_start_login", { error: "Auth error: Supabase URL not configured" });
    await p.waitForConsole("Failed to start login:");
    await page.locator(".login-btn:disabled").first().waitFor({ state: "detached" });
    expect(await bridge.invoked("auth_start_login")).toEqual([{ provider: "google" }]);
    expect(await page.locator(".login-spinner, .login-footer").count()).toBe(0);
    expect(await page.textContent(".login-card")).not.toContain("Supabase");
    await p.close();
  });

  it("the sign-in coming back moves on to onboarding in place of the login entry", async () => {
    const p = await openPage(env, { hash: "/login", answers: signedOut() });
    const { page, bridge } = p;
    await page.click(".login-btn-google");
    await bridge.waitForListener("auth-user-ready");
    await bridge.emit("auth-user-ready", user());
    await page.waitForURL(/#\/onboarding$/);
    expect(await p.historyUnchanged()).toBe(true);
    await p.close();
  });

  it("opened with a user signed in it goes on to onboarding at once", async () => {
    const p = await openPage(env, { hash: "/login", answers: signedIn(undefined, { get_onboarding_completed: { result: false } }) });
    await p.page.waitForURL(/#\/onboarding$/);
    await p.page.locator(".onboarding-step-layout").waitFor();
    await p.close();
  });

  it.each([
    ["en-US", "Terms of Service", "/terms"],
    ["en-US", "Privacy Policy", "/privacy-policy"],
    ["zh-CN", "服务条款", "/terms"],
    ["zh-CN", "隐私政策", "/privacy-policy"],
  ])("in %s the link %s opens the site's page through the opener", async (locale, text, path) => {
    const p = await openPage(env, { hash: "/login", locale, answers: signedOut() });
    const { page, bridge } = p;
    const terms = page.locator(".login-terms");
    await terms.waitFor();
    expect(await terms.textContent()).not.toMatch(/[<>]/);
    await terms.getByText(text, { exact: true }).click();
    await until(async () => (await bridge.shellCalls("opener", "open_url")).length > 0, "the opener call");
    expect(await bridge.shellCalls("opener", "open_url")).toEqual([{ url: `https://marlune.app${path}` }]);
    expect(page.url()).toMatch(/#\/login$/);
    await p.close();
  });
});
