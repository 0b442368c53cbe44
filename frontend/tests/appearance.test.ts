import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { signedIn, signedOut } from "./support/fixtures";
import { openPage, startPages, until, type PagesEnv } from "./support/pages";

let env: PagesEnv;
beforeAll(async () => {
  env = await startPages();
});
afterAll(() => env?.close());

const background = (p: Awaited<ReturnType<typeof openPage>>, selector: string) =>
  p.page.locator(selector).evaluate((e) => getComputedStyle(e).backgroundColor);

describe("colour schemes", () => {
  // The dashboard is dark unless the system prefers light; the sign-in screen the other way round.
  it.each([
    ["dark", "rgb(22, 22, 24)", "rgb(22, 22, 24)", "rgba(255, 255, 255, 0.06)"],
    ["light", "rgb(245, 245, 247)", "rgb(238, 238, 238)", "rgb(255, 255, 255)"],
  ] as const)("%s", async (scheme, frame, login, card) => {
    const p = await openPage(env, { hash: "/login", colorScheme: scheme, answers: signedOut() });
    await p.page.locator(".login-card").waitFor();
    expect(await background(p, "body")).toBe(frame);
    expect(await background(p, ".login-page")).toBe(login);
    expect(await background(p, ".login-card")).toBe(card);
    await p.close();
  });

  it("a change of the system appearance recolours the open page without a reload", async () => {
    const p = await openPage(env, { hash: "/account", colorScheme: "dark", answers: signedIn() });
    await p.page.locator(".page-account").waitFor();
    expect(await background(p, ".dashboard-main")).toBe("rgb(22, 22, 24)");
    expect(await background(p, ".account-section")).toBe("rgba(255, 255, 255, 0.04)");
    await p.page.evaluate(() => ((window as unknown as { stayed: boolean }).stayed = true));
    await p.page.emulateMedia({ colorScheme: "light" });
    await until(async () => (await background(p, ".dashboard-main")) === "rgb(245, 245, 247)", "the light frame");
    expect(await background(p, ".account-section")).toBe("rgb(255, 255, 255)");
    expect(await p.page.evaluate(() => (window as unknown as { stayed?: boolean }).stayed)).toBe(true);
    await p.close();
  });
});

describe("language", () => {
  it.each([
    ["en-US", "Welcome to Marlune", "By signing up, you agree to our Terms of Service and Privacy Policy"],
    ["zh-CN", "欢迎使用 Marlune", "注册即表示您同意服务条款和隐私政策"],
    ["zh-TW", "欢迎使用 Marlune", "注册即表示您同意服务条款和隐私政策"],
    ["fr-FR", "Welcome to Marlune", "By signing up, you agree to our Terms of Service and Privacy Policy"],
  ])("%s", async (locale, title, terms) => {
    const p = await openPage(env, { hash: "/login", locale, answers: signedOut() });
    await p.page.locator(".login-title").waitFor();
    expect(await p.page.locator(".login-title").innerText()).toBe(title);
    expect(await p.page.locator(".login-terms").innerText()).toBe(terms);
    await p.close();
  });

  it("the signed-in frame speaks Chinese", async () => {
    const p = await openPage(env, { hash: "/account", locale: "zh-CN", answers: signedIn() });
    await p.page.locator(".sidebar").waitFor();
    expect(await p.page.locator(".nav-label").allInnerTexts()).toEqual(["首页", "历史记录", "设置", "账户"]);
    expect(await p.page.locator(".sign-out-btn").innerText()).toBe("退出登录");
    expect(await p.page.locator(".account-footer").innerText()).toBe("服务条款\n·\n隐私政策");
    await p.close();
  });
});

describe("island page", () => {
  it("loads on the shared chunk and sizes its window", async () => {
    const p = await openPage(env, { page: "island.html" });
    await p.page.locator(".dynamic-island").waitFor();
    await until(async () => (await p.bridge.shellCalls("window", "set_size")).length > 0, "a resize");
    expect((await p.bridge.shellCalls("window", "set_size"))[0]).toMatchObject({ width: 428 });
    expect(await p.page.evaluate(() => document.documentElement.lang)).toBe("zh-CN");
    await p.close();
  });
});
