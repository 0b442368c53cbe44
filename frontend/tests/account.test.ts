import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { signedIn, user, type User } from "./support/fixtures";
import { openPage, startPages, until, type PagesEnv } from "./support/pages";

let env: PagesEnv;
beforeAll(async () => {
  env = await startPages();
});
afterAll(() => env?.close());

describe("account page", () => {
  it.each<{ name: string; user: User; line: string; email: string | null }>([
    { name: "name and address", user: user(), line: "Ada Lovelace", email: "ada@example.org" },
    { name: "no name", user: user({ display_name: null, avatar_url: "/app-icon.png" }), line: "ada@example.org", email: null },
    { name: "an empty name", user: user({ display_name: "" }), line: "ada@example.org", email: null },
    { name: "neither", user: user({ display_name: null, email: "" }), line: "Marlune", email: null },
    { name: "a name without address", user: user({ email: "" }), line: "Ada Lovelace", email: null },
    { name: "markup in the name", user: user({ display_name: "<img src=x onerror=alert(1)>" }), line: "<img src=x onerror=alert(1)>", email: "ada@example.org" },
  ])("$name", async (c) => {
    const p = await openPage(env, { hash: "/account", answers: signedIn(c.user) });
    const row = p.page.locator(".account-user-row");
    await row.waitFor();
    expect(await row.locator(".account-user-name").innerText()).toBe(c.line);
    expect(await row.locator(".account-user-email").allInnerTexts()).toEqual(c.email === null ? [] : [c.email]);
    // The badge never shows the picture.
    expect(await row.locator(".account-avatar.registered").innerText()).toBe("👤");
    expect(await row.locator("img").count()).toBe(0);
    await p.close();
  });

  it("signing out ends on the sign-in page", async () => {
    const p = await openPage(env, { hash: "/account", answers: signedIn() });
    await p.page.click(".sign-out-btn");
    await p.page.waitForURL(/#\/login$/);
    await p.page.locator(".login-card").waitFor();
    expect(await p.bridge.invoked("auth_logout")).toEqual([{}]);
    await p.close();
  });

  it("the button is off while the sign-out runs: a double click signs out once", async () => {
    const p = await openPage(env, { hash: "/account", answers: signedIn(user(), { auth_logout: { hold: true } }) });
    const button = p.page.locator(".sign-out-btn");
    await button.click();
    await p.bridge.waitForHeld("auth_logout");
    expect(await button.isDisabled()).toBe(true);
    await button.dispatchEvent("click");
    await p.bridge.release("auth_logout", { result: null });
    await p.page.waitForURL(/#\/login$/);
    expect(await p.bridge.invoked("auth_logout")).toEqual([{}]);
    await p.close();
  });

  it.each([
    ["Terms of Service", "https://marlune.app/terms"],
    ["Privacy Policy", "https://marlune.app/privacy-policy"],
  ])("%s opens the site's page and the dashboard stays", async (text, url) => {
    const p = await openPage(env, { hash: "/account", answers: signedIn(), label: "dashboard" });
    await p.page.click(`.account-footer-link >> text=${text}`);
    await until(async () => (await p.bridge.shellCalls("opener", "open_url")).length > 0, "the opener call");
    expect(await p.bridge.shellCalls("opener", "open_url")).toEqual([{ url }]);
    expect(p.page.url()).toMatch(/#\/account$/);
    await p.close();
  });
});
