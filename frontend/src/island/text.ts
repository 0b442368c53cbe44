// Pure text rules of the island: error shortening, the elapsed counter, the category key.

/** Longest error text shown whole, in UTF-16 code units. */
export const NOTICE_MAX = 44;

/**
 * The error notice's text: trimmed, `fallback` when nothing is left, cut to 44 code units plus
 * "..." when longer. A cut never separates the two halves of a surrogate pair.
 */
export function shortenMessage(message: string, fallback: string): string {
  const trimmed = message.trim();
  if (trimmed === "") return fallback;
  if (trimmed.length <= NOTICE_MAX) return trimmed;
  let end = NOTICE_MAX;
  const last = trimmed.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return `${trimmed.slice(0, end)}...`;
}

/** Seconds as minutes, a colon and two-digit seconds: 75 → "1:15". */
export function formatElapsed(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  const minutes = Math.floor(whole / 60);
  return `${minutes}:${String(whole % 60).padStart(2, "0")}`;
}
