// Which of the two text sets a page shows. Kept apart from the translation set-up, which
// brings the whole library, so the dashboard's first frame can ask it before that loads.
export type Language = "en" | "zh";

/** Every Chinese variant, traditional ones too, gets the Simplified Chinese texts. */
export function chooseLanguage(browserLanguage: string | undefined): Language {
  return (browserLanguage ?? "").toLowerCase().startsWith("zh") ? "zh" : "en";
}

/** The language of this page's browser. */
export function pageLanguage(): Language {
  return chooseLanguage(typeof navigator === "undefined" ? undefined : navigator.language);
}
