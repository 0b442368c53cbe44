import { describe, expect, it } from "vitest";
import i18n, { chooseLanguage, groups } from "./index";
import { interpolate, parseRichText } from "./richText";

describe("language choice", () => {
  it.each([
    ["zh-CN", "zh"],
    ["zh-TW", "zh"],
    ["zh-Hant-HK", "zh"],
    ["ZH", "zh"],
    ["en-US", "en"],
    ["fr-FR", "en"],
    ["", "en"],
    [undefined, "en"],
  ])("%s -> %s", (tag, language) => {
    expect(chooseLanguage(tag)).toBe(language);
  });
});

describe("translation tables", () => {
  const keys = (t: object, prefix = ""): string[] =>
    Object.entries(t).flatMap(([k, v]) => (typeof v === "string" ? [prefix + k] : keys(v, `${prefix}${k}.`)));

  it("English and Chinese hold the same keys and the same placeholders and tags", () => {
    for (const [name, g] of Object.entries(groups)) {
      expect(keys(g.zh), name).toEqual(keys(g.en));
      for (const key of keys(g.en)) {
        const marks = (s: string) => (s.match(/\{\{\w+\}\}|<\/?\w+>/g) ?? []).sort();
        const get = (t: object) => key.split(".").reduce<unknown>((o, k) => (o as Record<string, unknown>)[k], t) as string;
        expect(marks(get(g.zh)), `${name}.${key}`).toEqual(marks(get(g.en)));
      }
    }
  });

  it("a key missing from both tables yields the view's default, else the key path", () => {
    expect(i18n.t("island.category.Unknown", { defaultValue: "Unknown" })).toBe("Unknown");
    expect(i18n.t("login.nothing")).toBe("login.nothing");
  });
});

describe("rich text", () => {
  it.each<[string, string, ReturnType<typeof parseRichText>]>([
    ["plain", "Hello", ["Hello"]],
    [
      "two links",
      "Agree to <termsLink>Terms</termsLink> and <privacyLink>Privacy</privacyLink>.",
      ["Agree to ", { tag: "termsLink", children: ["Terms"] }, " and ", { tag: "privacyLink", children: ["Privacy"] }, "."],
    ],
    ["nested", "<strong>Hold <kbd>Alt</kbd></strong>", [{ tag: "strong", children: ["Hold ", { tag: "kbd", children: ["Alt"] }] }]],
    ["placeholder kept for later", "Press <kbd>{{key}}</kbd>", ["Press ", { tag: "kbd", children: ["{{key}}"] }]],
    ["unclosed tag", "a <strong>b", ["a <strong>b"]],
    ["stray closing tag", "a </kbd> b", ["a </kbd> b"]],
    ["other markup", "1 < 2 > 0", ["1 < 2 > 0"]],
  ])("%s", (_name, text, pieces) => {
    expect(parseRichText(text)).toEqual(pieces);
  });

  it.each<[string, Record<string, string | number | null>, string]>([
    ["Hi {{name}}", { name: "<b>Ann</b>" }, "Hi <b>Ann</b>"],
    ["{{count}} words, {{ count }} again", { count: 3 }, "3 words, 3 again"],
    ["Hi {{name}}", {}, "Hi {{name}}"],
    ["Hi {{name}}", { name: "{{other}}" }, "Hi {{other}}"],
  ])("interpolate %s", (text, values, out) => {
    expect(interpolate(text, values)).toBe(out);
  });
});
