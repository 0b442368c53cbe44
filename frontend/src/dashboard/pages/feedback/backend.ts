// The two requests of a submission, sent to the account backend that the native side is
// configured with, so the user's access token only goes where it came from.
import { invoke } from "../../../bridge";
import { createFeedbackUrl, feedbackBody, uploadUrl } from "./rules";

export interface Backend {
  /** The backend's origin without a trailing "/". */
  url: string;
  /** The publishable key, sent as "apikey" when one is configured. */
  anonKey: string;
}

export async function backendConfig(): Promise<Backend> {
  const c = await invoke<{ url?: unknown; anon_key?: unknown }>("get_supabase_config");
  const url = typeof c?.url === "string" ? c.url.replace(/\/+$/, "") : "";
  if (!url) throw new Error("Supabase URL not configured");
  return { url, anonKey: typeof c?.anon_key === "string" ? c.anon_key : "" };
}

function headers(backend: Backend, token: string, contentType: string): Record<string, string> {
  const h: Record<string, string> = { Authorization: `Bearer ${token}`, "Content-Type": contentType };
  if (backend.anonKey) h.apikey = backend.anonKey;
  return h;
}

/** Stores one image; fails with the status or the transport failure. The reply is not read. */
export async function uploadImage(backend: Backend, token: string, path: string, file: File): Promise<void> {
  const res = await fetch(uploadUrl(backend.url, path), { method: "POST", headers: headers(backend, token, file.type), body: file });
  if (!res.ok) throw new Error(`HTTP ${res.status}${res.statusText ? ` ${res.statusText}` : ""}`);
}

interface FeedbackReply {
  success?: unknown;
  data?: unknown;
  error?: unknown;
}

/** Creates the feedback; resolves with the reply's data. A reply that is not JSON fails with the reading failure. */
export async function createFeedback(backend: Backend, token: string, content: string, imagePaths: string[]): Promise<unknown> {
  const res = await fetch(createFeedbackUrl(backend.url), {
    method: "POST",
    headers: headers(backend, token, "application/json"),
    body: feedbackBody(content, imagePaths),
  });
  const reply = (await res.json()) as FeedbackReply | null;
  if (!res.ok || reply?.success !== true) {
    throw new Error(typeof reply?.error === "string" && reply.error ? reply.error : "Failed to submit feedback");
  }
  return reply.data;
}
