import type { ReactNode } from "react";
import { openUrl } from "../bridge";

/** Opens an address in the default browser through the shell; openUrl's failures are ignored. */
export function openExternal(url: string): void {
  openUrl(url).catch((e) => console.warn("[opener] open_url failed:", e));
}

/** A link that looks and hovers like one, but never navigates the window itself. */
export function ExternalLink(props: { href: string; className?: string; children: ReactNode }) {
  return (
    <a
      href={props.href}
      className={props.className}
      onClick={(e) => {
        e.preventDefault();
        openExternal(props.href);
      }}
    >
      {props.children}
    </a>
  );
}
