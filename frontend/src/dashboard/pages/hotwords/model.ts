// The hotword vocabulary as the pages see it, and the editor's own rules. The native side checks
// only the 200 limit and an empty term; the length, the scene rule and the trim before an update
// exist only here.

export const HOTWORD_CATEGORIES = [
  "person",
  "company_product",
  "project",
  "client",
  "tool",
  "tech_term",
  "finance_term",
  "medical_term",
  "game_term",
  "other",
] as const;
export const HOTWORD_SCENES = ["general", "office", "coding", "finance", "medical", "gaming"] as const;

export type HotwordCategory = (typeof HOTWORD_CATEGORIES)[number];
export type HotwordScene = (typeof HOTWORD_SCENES)[number];

export const MAX_HOTWORDS = 200;
/** In UTF-16 code units, as the input field counts them. */
export const MAX_TERM_LENGTH = 64;

/** A stored hotword; fields the pages do not read travel back unchanged. */
export interface Hotword {
  id: string;
  term: string;
  category: string;
  scenes?: string[] | null;
  enabled: boolean;
  created_at: string;
  updated_at: string;
  needs_sync: boolean;
  [other: string]: unknown;
}

export function isKnownCategory(name: string): name is HotwordCategory {
  return (HOTWORD_CATEGORIES as readonly string[]).includes(name);
}

/** A click on a scene chip: removes a chosen scene unless it is the last, else appends it. */
export function toggleScene(scenes: readonly string[], scene: string): string[] {
  if (!scenes.includes(scene)) return [...scenes, scene];
  return scenes.length > 1 ? scenes.filter((s) => s !== scene) : [...scenes];
}

/** The scenes an edited hotword starts with: its own, in order, or only "general". */
export function initialScenes(h: Pick<Hotword, "scenes">): string[] {
  return h.scenes && h.scenes.length > 0 ? [...new Set(h.scenes)] : ["general"];
}

/** The term is 1 to 64 characters once trimmed, and at least one scene is chosen. */
export function canSave(term: string, scenes: readonly string[]): boolean {
  const trimmed = term.trim();
  return trimmed.length >= 1 && trimmed.length <= MAX_TERM_LENGTH && scenes.length > 0;
}

/** The native side's failure texts arrive as plain strings. */
export function failureText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}
