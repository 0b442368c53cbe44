// Numbers, times and dates on the dashboard use the web view's default locale, whatever the
// page language.

export function formatNumber(n: number, options?: Intl.NumberFormatOptions): string {
  return new Intl.NumberFormat(undefined, options).format(n);
}

export function formatDate(d: Date, options?: Intl.DateTimeFormatOptions): string {
  return new Intl.DateTimeFormat(undefined, options).format(d);
}

/** The first character of a text (a whole code point), or "" for an empty text. */
export function firstCharacter(s: string): string {
  return Array.from(s)[0] ?? "";
}
