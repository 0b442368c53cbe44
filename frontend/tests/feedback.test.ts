import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { FakeBackend, type Recorded, type Reply } from "./support/fake-backend";
import { signedIn, user } from "./support/fixtures";
import { openPage, pauseClock, startPages, until, type Answers, type Opened, type PagesEnv } from "./support/pages";

let env: PagesEnv;
let backend: FakeBackend;
beforeAll(async () => {
  env = await startPages();
  backend = await FakeBackend.start();
});
afterAll(async () => {
  await env?.close();
  await backend?.close();
});
beforeEach(() => backend.reset());

const TEXT = "The island hides too early after a paste.";

function answers(over: Answers = {}, id = "u-1"): Answers {
  return signedIn(user({ id }), {
    get_access_token: { result: "tok-1" },
    get_supabase_config: { result: { url: backend.url, anon_key: "" } },
    ...over,
  });
}

async function open(over: Answers = {}, extra: { id?: string; clock?: boolean; locale?: string; colorScheme?: "light" | "dark" } = {}) {
  const p = await openPage(env, { hash: "/feedback", answers: answers(over, extra.id), clock: extra.clock, locale: extra.locale, colorScheme: extra.colorScheme });
  await p.page.locator(".feedback-form").waitFor();
  return p;
}

interface FileSpec {
  name: string;
  mimeType: string;
  size?: number;
}
const bytes = (f: FileSpec, seed = 0) => Buffer.from(Array.from({ length: f.size ?? 64 }, (_, i) => (i * 7 + seed + f.name.length) % 256));
const png = (name: string, size?: number): FileSpec => ({ name, mimeType: "image/png", size });

/** Chooses these files in the form's file input, as the browser's chooser hands them over. The
 * files are made inside the page with the bytes of `bytes()`: a 5 MiB buffer sent through
 * Playwright takes seconds. */
async function choose(p: Opened, files: FileSpec[]) {
  await p.page.locator(".feedback-form input[type=file]").evaluate(
    (input: HTMLInputElement, files) => {
      const dt = new DataTransfer();
      for (const f of files) {
        const data = new Uint8Array(f.size);
        for (let i = 0; i < data.length; i++) data[i] = (i * 7 + f.seed) % 256;
        dt.items.add(new File([data], f.name, { type: f.mimeType }));
      }
      input.files = dt.files;
      input.dispatchEvent(new Event("input", { bubbles: true, composed: true }));
      input.dispatchEvent(new Event("change", { bubbles: true }));
    },
    files.map((f) => ({ name: f.name, mimeType: f.mimeType, size: f.size ?? 64, seed: f.name.length })),
  );
}

/** Dispatches a paste of these files (and text) at the text area; false when the page cancelled it. */
function paste(p: Opened, files: FileSpec[], text?: string): Promise<boolean> {
  return p.page.evaluate(
    ({ files, text }) => {
      const dt = new DataTransfer();
      for (const f of files) dt.items.add(new File([new Uint8Array(f.size ?? 64)], f.name, { type: f.mimeType }));
      if (text !== undefined) dt.items.add(text, "text/plain");
      const ev = new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true });
      return document.querySelector("#feedback-content")!.dispatchEvent(ev);
    },
    { files, text },
  );
}

const previews = (p: Opened) => p.page.locator(".image-preview img").evaluateAll((xs) => xs.map((x) => x.getAttribute("alt")));
const errorLine = async (p: Opened) => ((await p.page.locator(".feedback-error").count()) ? await p.page.locator(".feedback-error").innerText() : null);

async function submit(p: Opened) {
  await p.page.click(".btn-submit");
  await until(async () => !(await p.page.locator(".btn-submit").isDisabled()) || (await p.page.locator(".feedback-success").count()) > 0, "the submission to end");
}

/** What the tests compare of a recorded request: the headers this page chooses, and the body. */
function seen(r: Recorded) {
  const picked: Record<string, string> = {};
  for (const k of ["authorization", "content-type", "apikey"]) if (k in r.headers) picked[k] = r.headers[k];
  return { method: r.method, path: r.path, headers: picked };
}

const UPLOAD = /^\/storage\/v1\/object\/feedback-images\/u-1\/(\d+)-(\d)\.(\w+)$/;

describe("feedback submission", () => {
  it.each([
    { name: "two images, no publishable key", files: [png("shot.png"), { name: "noext", mimeType: "image/jpeg" }], key: "" },
    { name: "no images, with a publishable key", files: [], key: "pk-test" },
  ])("$name: the requests byte for byte, the analytics event and the reset", async (c) => {
    const p = await open({ get_supabase_config: { result: { url: `${backend.url}/`, anon_key: c.key } } }, { clock: true });
    await p.page.fill("#feedback-content", `  ${TEXT}\n`);
    if (c.files.length) await choose(p, c.files);
    const started = Date.now();
    await pauseClock(p.page);
    await submit(p);
    await p.page.locator(".feedback-success").waitFor();
    const apikey = c.key ? { apikey: c.key } : {};

    const uploads = backend.requests.slice(0, c.files.length);
    const paths: string[] = [];
    uploads.forEach((r, i) => {
      const m = UPLOAD.exec(r.path);
      expect(m, r.path).not.toBeNull();
      expect(Number(m![1])).toBeGreaterThanOrEqual(started - 60_000);
      expect(m![2]).toBe(String(i));
      paths.push(r.path.slice("/storage/v1/object/feedback-images/".length));
      expect(seen(r)).toEqual({ method: "POST", path: r.path, headers: { authorization: "Bearer tok-1", "content-type": c.files[i].mimeType, ...apikey } });
      expect(r.body.equals(bytes(c.files[i]))).toBe(true);
    });
    // The extension follows the type: "noext" is a JPEG.
    expect(paths.map((x) => x.split(".").pop())).toEqual(c.files.map((f) => (f.mimeType === "image/png" ? "png" : "jpg")));

    const create = backend.requests[c.files.length];
    expect(backend.requests).toHaveLength(c.files.length + 1);
    expect(seen(create)).toEqual({ method: "POST", path: "/functions/v1/create-feedback", headers: { authorization: "Bearer tok-1", "content-type": "application/json", ...apikey } });
    expect(create.body.toString("utf8")).toBe(JSON.stringify({ content: TEXT, platform: "linux", app_version: "0.1.0", image_paths: paths }));

    expect(await p.bridge.invoked("track_analytics_event")).toContainEqual({
      event: "feedback_submitted",
      properties: { has_images: c.files.length > 0, image_count: c.files.length, content_length: TEXT.length },
    });
    expect(p.console.some((l) => l === 'Feedback submitted: {"id":"fb-1"}')).toBe(true);
    expect(await p.page.locator("#feedback-content").inputValue()).toBe("");
    expect(await previews(p)).toEqual([]);
    expect(await p.page.locator(".feedback-success").innerText()).toBe("Thank you for your feedback! We've received your submission.");
    await p.page.clock.fastForward(4999);
    expect(await p.page.locator(".feedback-success").count()).toBe(1);
    await p.page.clock.fastForward(1);
    await until(async () => (await p.page.locator(".feedback-success").count()) === 0, "the banner gone");
    await p.close();
  });

  it("after the 2nd of 3 uploads fails, a new submission sends only the others and reuses the 1st path", async () => {
    backend.script = (r, n) => (n === 1 ? { status: 500, body: { error: "disk full" } } : undefined);
    const p = await open();
    await p.page.fill("#feedback-content", TEXT);
    await choose(p, [png("a.png"), png("b.png"), png("c.png")]);
    await submit(p);
    expect(await errorLine(p)).toBe("Failed to upload image: b.png");
    expect(backend.requests.map((r) => UPLOAD.exec(r.path)?.[2])).toEqual(["0", "1"]);
    expect(p.console.some((l) => l.startsWith("Failed to upload image:"))).toBe(true);
    // Nothing is lost: the text and the three images stay, none shows a spinner.
    expect(await p.page.locator("#feedback-content").inputValue()).toBe(TEXT);
    expect(await previews(p)).toEqual(["Preview 1", "Preview 2", "Preview 3"]);
    expect(await p.page.locator(".image-uploading").count()).toBe(0);
    const first = backend.requests[0].path.slice("/storage/v1/object/feedback-images/".length);

    await submit(p);
    await p.page.locator(".feedback-success").waitFor();
    const retry = backend.requests.slice(2);
    expect(retry.map((r) => UPLOAD.exec(r.path)?.[2] ?? r.path)).toEqual(["1", "2", "/functions/v1/create-feedback"]);
    expect(retry[0].body.equals(bytes(png("b.png")))).toBe(true);
    const paths = JSON.parse(retry[2].body.toString("utf8")).image_paths;
    expect(paths).toEqual([first, ...retry.slice(0, 2).map((r) => r.path.slice("/storage/v1/object/feedback-images/".length))]);
    await p.close();
  });

  const onCreate = (reply: Reply) => (r: Recorded) => (r.path === "/functions/v1/create-feedback" ? reply : undefined);
  it.each<{ name: string; answers?: Answers; script?: (r: Recorded) => Reply | undefined; error: string | RegExp; requests: number }>([
    { name: "a refused access token", answers: { get_access_token: { error: "Not logged in" } }, error: "Submission failed, please try again", requests: 0 },
    { name: "an empty access token", answers: { get_access_token: { result: "" } }, error: "Failed to get access token", requests: 0 },
    { name: "no backend configured", answers: { get_supabase_config: { result: { url: "", anon_key: "" } } }, error: "Supabase URL not configured", requests: 0 },
    { name: "a refused upload", script: (r) => (r.path.startsWith("/storage/") ? { status: 403 } : undefined), error: "Failed to upload image: a.png", requests: 1 },
    { name: "an upload cut off", script: (r) => (r.path.startsWith("/storage/") ? "drop" : undefined), error: "Failed to upload image: a.png", requests: 1 },
    { name: "success false with an error", script: onCreate({ status: 200, body: { success: false, error: "Too many submissions" } }), error: "Too many submissions", requests: 2 },
    { name: "status 500 without an error", script: onCreate({ status: 500, body: { success: true } }), error: "Failed to submit feedback", requests: 2 },
    { name: "a reply that is not JSON", script: onCreate({ status: 200, raw: "<html>oops" }), error: /JSON/, requests: 2 },
    { name: "the function cut off", script: onCreate("drop"), error: "Failed to fetch", requests: 2 },
  ])("$name", async (c) => {
    if (c.script) backend.script = c.script;
    const p = await open(c.answers);
    await p.page.fill("#feedback-content", TEXT);
    await choose(p, [png("a.png")]);
    await submit(p);
    const line = await errorLine(p);
    if (typeof c.error === "string") expect(line).toBe(c.error);
    else expect(line).toMatch(c.error);
    expect(backend.requests).toHaveLength(c.requests);
    expect(p.console.some((l) => l.startsWith("Submit error:"))).toBe(true);
    expect(await p.page.locator("#feedback-content").inputValue()).toBe(TEXT);
    expect(await previews(p)).toEqual(["Preview 1"]);
    expect(await p.bridge.invoked("track_analytics_event")).not.toContainEqual(expect.objectContaining({ event: "feedback_submitted" }));
    await p.close();
  });

  it.each([
    { name: "a user id holding ../", id: "../../admin", file: png("a?b#c.png"), path: "/storage/v1/object/feedback-images/..%2F..%2Fadmin/" },
    { name: "a file name holding ? and #", id: "u-1", file: { name: "x.png?token=1#frag", mimeType: "image/webp" }, path: "/storage/v1/object/feedback-images/u-1/" },
  ])("encoding: $name stays inside its own folder", async (c) => {
    const p = await open({}, { id: c.id });
    await p.page.fill("#feedback-content", TEXT);
    await choose(p, [c.file]);
    await submit(p);
    await p.page.locator(".feedback-success").waitFor();
    const upload = backend.requests[0].path;
    expect(upload.startsWith(c.path)).toBe(true);
    expect(upload.slice(c.path.length)).toMatch(c.file.mimeType === "image/webp" ? /^\d+-0\.webp$/ : /^\d+-0\.png$/);
    await p.close();
  });

  it("a user id that is a dot segment sends nothing", async () => {
    const p = await open({}, { id: ".." });
    await p.page.fill("#feedback-content", TEXT);
    await choose(p, [png("a.png")]);
    await submit(p);
    expect(await errorLine(p)).toBe('Invalid path segment: ".."');
    expect(backend.requests).toEqual([]);
    await p.close();
  });
});

describe("feedback form", () => {
  it("length rules: the hint counts the untrimmed text, the button the trimmed one", async () => {
    const p = await open();
    const hint = p.page.locator(".form-hint");
    const cases = [
      { text: "", warning: "10 more characters needed", counter: "0 / 2000", enabled: false, error: false },
      { text: "  123456789  ", warning: null, counter: "13 / 2000", enabled: false, error: false },
      { text: "          ", warning: null, counter: "10 / 2000", enabled: false, error: false },
      { text: "abc", warning: "7 more characters needed", counter: "3 / 2000", enabled: false, error: false },
      { text: " 1234567890 ", warning: null, counter: "12 / 2000", enabled: true, error: false },
      { text: "字".repeat(2000) + "  ", warning: null, counter: "2002 / 2000", enabled: true, error: true },
    ];
    for (const c of cases) {
      await p.page.fill("#feedback-content", c.text);
      expect(await hint.locator(".text-warning").allInnerTexts(), c.text).toEqual(c.warning ? [c.warning] : []);
      expect(await hint.locator("span").last().innerText()).toBe(c.counter);
      expect(await hint.locator("span").last().getAttribute("class")).toBe(c.error ? "text-error" : "text-muted");
      expect(await p.page.locator(".btn-submit").isEnabled()).toBe(c.enabled);
    }
    // Within the limit once trimmed: allowed. One more character is refused before anything is sent.
    await p.page.fill("#feedback-content", "a".repeat(2001));
    await p.page.click(".btn-submit");
    await p.page.locator(".feedback-error").waitFor();
    expect(await errorLine(p)).toBe("Feedback cannot exceed 2000 characters");
    expect(await p.bridge.invoked("get_access_token")).toEqual([]);
    expect(backend.requests).toEqual([]);
    await p.close();
  });

  it.each([
    { name: "exactly 5,242,880 bytes", files: [png("big.png", 5_242_880)], attached: 1, error: null },
    { name: "5,242,881 bytes", files: [png("huge.png", 5_242_881)], attached: 0, error: 'Image "huge.png" exceeds 5MB limit' },
    { name: "not an image", files: [{ name: "notes.txt", mimeType: "text/plain" }], attached: 0, error: 'File "notes.txt" is not an image' },
    { name: "a valid and a refused file", files: [png("huge.png", 5_242_881), png("ok.png")], attached: 1, error: null },
    { name: "four at once", files: [png("1.png"), png("2.png"), png("3.png"), png("4.png", 5_242_881)], attached: 3, error: null },
  ])("chooser: $name", async (c) => {
    const p = await open();
    await choose(p, c.files);
    await until(async () => (await p.page.locator(".image-preview").count()) === c.attached && (await errorLine(p)) === c.error, `${c.attached} previews`);
    expect(await p.page.locator(".btn-upload").count()).toBe(c.attached === 3 ? 0 : 1);
    // Reset, so that the same file can be chosen again.
    expect(await p.page.locator(".feedback-form input[type=file]").inputValue()).toBe("");
    await p.close();
  });

  it("paste: checks sizes first, takes what fits, keeps images out of the text area and shows the notice for 2 s", async () => {
    const p = await open({}, { clock: true });
    const { page } = p;
    await choose(p, [png("a.png")]);
    await page.locator(".image-preview").waitFor();
    await pauseClock(page);
    // The oversized one is skipped before counting, so both smaller ones fit into the two free places.
    expect(await paste(p, [png("x.png", 5_242_881), png("p.png", 5_242_880), png("q.png")])).toBe(false);
    await until(async () => (await previews(p)).length === 3, "three previews");
    expect(await errorLine(p)).toBeNull();
    expect(await page.locator(".paste-hint").innerText()).toBe("✅ 已粘贴 2 张图片");
    expect(await page.locator("#feedback-content").inputValue()).toBe("");
    await page.clock.fastForward(1999);
    expect(await page.locator(".paste-hint").count()).toBe(1);
    await page.clock.fastForward(1);
    await until(async () => (await page.locator(".paste-hint").count()) === 0, "the notice gone");

    // Full: every paste, even of text, says so, and the text still goes in.
    expect(await paste(p, [], "some text")).toBe(true);
    expect(await errorLine(p)).toBe("Maximum 3 images allowed");
    await p.page.locator(".image-remove").nth(1).click();
    expect(await previews(p)).toEqual(["Preview 1", "Preview 2"]);
    expect(await paste(p, [png("r.png")])).toBe(false);
    await until(async () => (await previews(p)).length === 3, "three previews again");
    expect(await errorLine(p)).toBeNull();
    await p.close();
  });

  it.each([
    { name: "an oversized image only", files: [png("huge.png", 5_242_881)], error: 'Image "huge.png" exceeds 5MB limit', cancelled: false },
    { name: "text only", files: [], text: "hello", error: null, cancelled: false },
    { name: "one image", files: [png("one.png", 5_242_880)], error: null, cancelled: true, notice: "✅ 已粘贴 1 张图片" },
  ])("paste of $name", async (c) => {
    const p = await open();
    expect(await paste(p, c.files, c.text)).toBe(!c.cancelled);
    await p.settle();
    expect(await errorLine(p)).toBe(c.error);
    expect(await p.page.locator(".paste-hint").allInnerTexts()).toEqual(c.notice ? [c.notice] : []);
    expect(await previews(p)).toEqual(c.cancelled ? ["Preview 1"] : []);
    await p.close();
  });

  it("disables the form while a submission runs", async () => {
    const p = await open({ get_access_token: { hold: true } });
    await p.page.fill("#feedback-content", TEXT);
    await choose(p, [png("a.png")]);
    await p.page.click(".btn-submit");
    await p.bridge.waitForHeld("get_access_token");
    expect(await p.page.locator(".btn-submit").innerText()).toBe("Submitting...");
    for (const s of [".btn-submit", "#feedback-content", ".btn-upload", ".image-remove"]) expect(await p.page.locator(s).isDisabled(), s).toBe(true);
    await p.bridge.release("get_access_token", { result: "tok-1" });
    await p.page.locator(".feedback-success").waitFor();
    expect(await p.page.locator(".btn-submit").innerText()).toBe("Submit Feedback");
    await p.close();
  });

  it.each([
    ["light", "rgb(255, 255, 255)", "rgb(26, 26, 26)"],
    ["dark", "rgb(31, 41, 55)", "rgb(249, 250, 251)"],
  ] as const)("%s palette", async (scheme, face, title) => {
    const p = await open({}, { colorScheme: scheme });
    expect(await p.page.locator(".form-textarea").evaluate((e) => getComputedStyle(e).backgroundColor)).toBe(face);
    expect(await p.page.locator(".feedback-page .page-title").evaluate((e) => getComputedStyle(e).color)).toBe(title);
    await p.close();
  });

  it("speaks Chinese", async () => {
    const p = await open({}, { locale: "zh-CN" });
    expect(await p.page.locator(".page-title").innerText()).toBe("💬 反馈建议");
    expect(await p.page.locator(".text-warning").innerText()).toBe("还需 10 个字符");
    await choose(p, [png("大.png", 5_242_881)]);
    await until(async () => (await errorLine(p)) === '图片 "大.png" 超过 5MB 限制', "the Chinese size error");
    await p.close();
  });
});
