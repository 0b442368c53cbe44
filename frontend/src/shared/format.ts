// Numbers, times and dates on the dashboard use the web view's default locale, whatever the
// page language.

// `locale` is for tests that need a fixed one.
export function formatNumber(n: number, options?: Intl.NumberFormatOptions, locale?: string): string {
  return new Intl.NumberFormat(locale, options).format(n);
}

export function formatDate(d: Date, options?: Intl.DateTimeFormatOptions, locale?: string): string {
  return new Intl.DateTimeFormat(locale, options).format(d);
}

/** The first character of a text (a whole code point), or "" for an empty text. */
export function firstCharacter(s: string): string {
  return Array.from(s)[0] ?? "";
}
