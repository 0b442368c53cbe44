// Texts with markup tags (<strong>, <kbd>, <termsLink>, ...) rendered through a component map.
// The text is split at its tags before placeholders are filled, so a value such as a user's
// name is always shown as text, whatever characters it holds.
import { Fragment, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { ExternalLink } from "../shared/ExternalLink";
import { privacyUrl, termsUrl } from "../shared/site";

export type RichPiece = string | { tag: string; children: RichPiece[] };
export type Values = Record<string, string | number | null | undefined>;

const TAG = /<(\/?)([A-Za-z][A-Za-z0-9]*)>/g;

/** Splits a text at its tag pairs; a tag without its partner stays plain text. */
export function parseRichText(text: string): RichPiece[] {
  const root: RichPiece[] = [];
  const stack: Array<{ tag: string; children: RichPiece[]; open: string }> = [];
  const out = () => (stack.length ? stack[stack.length - 1].children : root);
  const pushText = (s: string) => {
    if (!s) return;
    const list = out();
    const last = list[list.length - 1];
    if (typeof last === "string") list[list.length - 1] = last + s;
    else list.push(s);
  };
  let at = 0;
  for (const m of text.matchAll(TAG)) {
    pushText(text.slice(at, m.index));
    at = m.index! + m[0].length;
    const [whole, closing, tag] = m;
    if (!closing) {
      stack.push({ tag, children: [], open: whole });
    } else if (stack.length && stack[stack.length - 1].tag === tag) {
      const done = stack.pop()!;
      out().push({ tag: done.tag, children: done.children });
    } else {
      pushText(whole);
    }
  }
  pushText(text.slice(at));
  // Unclosed tags: their opening text comes back as plain text.
  while (stack.length) {
    const open = stack.pop()!;
    pushText(open.open);
    for (const c of open.children) typeof c === "string" ? pushText(c) : out().push(c);
  }
  return root;
}

/** Fills {{name}} placeholders with the values' text; an unknown name stays as written. */
export function interpolate(text: string, values: Values = {}): string {
  return text.replace(/\{\{\s*([A-Za-z0-9_]+)\s*\}\}/g, (whole, name: string) => {
    const v = values[name];
    return v === undefined || v === null ? whole : String(v);
  });
}

export type RichComponents = Record<string, (children: ReactNode) => ReactNode>;

/** The tags the dashboard's texts use; a view may add or replace entries. */
export const defaultRichComponents: RichComponents = {
  strong: (c) => <strong>{c}</strong>,
  kbd: (c) => <kbd className="onboarding-kbd">{c}</kbd>,
  termsLink: (c) => <ExternalLink href={termsUrl}>{c}</ExternalLink>,
  privacyLink: (c) => <ExternalLink href={privacyUrl}>{c}</ExternalLink>,
};

function render(pieces: RichPiece[], values: Values | undefined, components: RichComponents): ReactNode[] {
  return pieces.map((p, i) => {
    if (typeof p === "string") return <Fragment key={i}>{interpolate(p, values)}</Fragment>;
    const inner = render(p.children, values, components);
    const make = components[p.tag];
    return <Fragment key={i}>{make ? make(inner) : inner}</Fragment>;
  });
}

export function RichText(props: { i18nKey: string; values?: Values; components?: RichComponents }) {
  const { t } = useTranslation();
  const raw = t(props.i18nKey, { skipInterpolation: true });
  return <>{render(parseRichText(raw), props.values, { ...defaultRichComponents, ...props.components })}</>;
}
