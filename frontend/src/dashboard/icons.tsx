import type { ReactNode } from "react";
import type { NavEntry } from "./nav";

function Outline({ children }: { children: ReactNode }) {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.3" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      {children}
    </svg>
  );
}

const drawings: Record<NavEntry["icon"], ReactNode> = {
  home: (
    <>
      <path d="M2.5 7.2 8 2.6l5.5 4.6V13a.8.8 0 0 1-.8.8H3.3a.8.8 0 0 1-.8-.8Z" />
      <path d="M6.4 13.8V9.9h3.2v3.9" />
    </>
  ),
  history: (
    <>
      <circle cx="8" cy="8" r="5.8" />
      <path d="M8 4.9V8l2.2 1.4" />
    </>
  ),
  settings: (
    <>
      <circle cx="8" cy="8" r="2" />
      <path d="M8 1.8v1.6M8 12.6v1.6M1.8 8h1.6M12.6 8h1.6M3.6 3.6l1.1 1.1M11.3 11.3l1.1 1.1M3.6 12.4l1.1-1.1M11.3 4.7l1.1-1.1" />
      <circle cx="8" cy="8" r="4.4" />
    </>
  ),
  account: (
    <>
      <circle cx="8" cy="5.4" r="2.7" />
      <path d="M2.8 14c.4-2.8 2.6-4.6 5.2-4.6s4.8 1.8 5.2 4.6" />
    </>
  ),
};

export function NavIcon({ name }: { name: NavEntry["icon"] }) {
  return <Outline>{drawings[name]}</Outline>;
}

export function LogoGlyph() {
  return (
    <svg width="14" height="14" viewBox="0 0 24 24" fill="currentColor" aria-hidden="true">
      <path d="M13.5 2 4 13.6h6.6L9.5 22 20 9.8h-6.8L13.5 2Z" />
    </svg>
  );
}
