// The system the page runs on, as far as the key labels care.

/** A Mac when the platform or the user-agent string, upper-cased, holds "MAC". */
export function detectMac(platform: string | undefined, userAgent: string | undefined): boolean {
  return (platform ?? "").toUpperCase().includes("MAC") || (userAgent ?? "").toUpperCase().includes("MAC");
}

/** Decided once, when the page's script loads. */
export const IS_MAC: boolean = typeof navigator !== "undefined" && detectMac(navigator.platform, navigator.userAgent);
