// The feedback form's rules: text lengths, which images are taken, and where an image is stored.

/** Of the trimmed text, in UTF-16 code units (the page's string length). */
export const MIN_LENGTH = 10;
export const MAX_LENGTH = 2000;
export const MAX_IMAGES = 3;
/** Exactly this size is accepted, one byte more is refused. */
export const MAX_IMAGE_BYTES = 5 * 1024 * 1024;
export const BUCKET = "feedback-images";
export const APP_VERSION = "0.1.0";
export const PLATFORM = "linux";
export const SUCCESS_BANNER_MS = 5000;
export const PASTE_NOTICE_MS = 2000;

export const isImageType = (type: string) => type.startsWith("image/");

export interface Refusal {
  key: "feedback.fileSizeError" | "feedback.fileTypeError" | "feedback.maxImagesError";
  name?: string;
}

export interface Picked<T> {
  accepted: T[];
  /** The last refusal; it only shows when nothing was accepted. */
  refusal: Refusal | null;
}

const full: Picked<never> = { accepted: [], refusal: { key: "feedback.maxImagesError" } };

/** Files from the chooser: as many as there are free places, first ones first, then checked. */
export function pickChosen<T extends { name: string; type: string; size: number }>(files: readonly T[], attached: number): Picked<T> {
  const free = MAX_IMAGES - attached;
  if (free <= 0) return full;
  const out: Picked<T> = { accepted: [], refusal: null };
  for (const f of files.slice(0, free)) {
    if (f.size > MAX_IMAGE_BYTES) out.refusal = { key: "feedback.fileSizeError", name: f.name };
    else if (!isImageType(f.type)) out.refusal = { key: "feedback.fileTypeError", name: f.name };
    else out.accepted.push(f);
  }
  return out;
}

/** Images from a paste: checked first, then as many as there are free places. */
export function pickPasted<T extends { name: string; size: number }>(images: readonly T[], attached: number): Picked<T> {
  const free = MAX_IMAGES - attached;
  if (free <= 0) return full;
  const out: Picked<T> = { accepted: [], refusal: null };
  for (const f of images) {
    if (f.size > MAX_IMAGE_BYTES) out.refusal = { key: "feedback.fileSizeError", name: f.name };
    else out.accepted.push(f);
  }
  out.accepted = out.accepted.slice(0, free);
  return out;
}

// Types whose usual file extension is not their subtype.
const EXTENSIONS: Record<string, string> = {
  "image/jpeg": "jpg",
  "image/pjpeg": "jpg",
  "image/svg+xml": "svg",
  "image/x-icon": "ico",
  "image/vnd.microsoft.icon": "ico",
  "image/tiff": "tif",
};

/** The stored file's extension, from the image's type (never from its name, which may hold anything). */
export function imageExtension(type: string): string {
  const t = type.toLowerCase().split(";")[0].trim();
  if (EXTENSIONS[t]) return EXTENSIONS[t];
  const sub = (t.startsWith("image/") ? t.slice(6) : "").split("+")[0].replace(/[^a-z0-9-]/g, "");
  return sub || "img";
}

/** One path segment of an address; a dot segment would climb out of its folder, so it is refused. */
export function pathSegment(s: string): string {
  if (s === "" || s === "." || s === "..") throw new Error(`Invalid path segment: "${s}"`);
  return encodeURIComponent(s);
}

/** Where an image goes in the bucket: the user's folder, the upload time, its position and its type. */
export function storagePath(userId: string, timeMs: number, index: number, type: string): string {
  return `${pathSegment(userId)}/${timeMs}-${index}.${imageExtension(type)}`;
}

export function uploadUrl(base: string, path: string): string {
  return `${base}/storage/v1/object/${BUCKET}/${path}`;
}

export function createFeedbackUrl(base: string): string {
  return `${base}/functions/v1/create-feedback`;
}

/** The create-feedback body, keys in this order. */
export function feedbackBody(content: string, imagePaths: string[]): string {
  return JSON.stringify({ content, platform: PLATFORM, app_version: APP_VERSION, image_paths: imagePaths });
}

export function pasteNotice(count: number): string {
  return `✅ 已粘贴 ${count} 张图片`;
}

/** A failure's own message, or none for a failure without one (a command's refusal is a plain text). */
export function messageOf(e: unknown): string | null {
  if (e instanceof Error) return e.message || null;
  if (e && typeof e === "object" && typeof (e as { message?: unknown }).message === "string") return (e as { message: string }).message || null;
  return null;
}
