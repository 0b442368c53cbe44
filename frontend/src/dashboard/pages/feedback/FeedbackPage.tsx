import { useEffect, useRef, useState, type ChangeEvent, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { invoke } from "../../../bridge";
import { useAuthContext } from "../../contexts/AuthContext";
import { backendConfig, createFeedback, uploadImage } from "./backend";
import {
  MAX_IMAGES,
  MAX_LENGTH,
  messageOf,
  MIN_LENGTH,
  PASTE_NOTICE_MS,
  pasteNotice,
  pickChosen,
  pickPasted,
  storagePath,
  SUCCESS_BANNER_MS,
  type Picked,
} from "./rules";

export interface FeedbackAttachment {
  key: number;
  file: File;
  preview: string;
  uploading: boolean;
  uploaded: boolean;
  storagePath?: string;
}

const CheckIcon = () => (
  <svg width="20" height="20" viewBox="0 0 20 20" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
    <circle cx="10" cy="10" r="8" />
    <path d="m6.5 10.2 2.4 2.4 4.6-5" />
  </svg>
);
const AlertIcon = () => (
  <svg width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" aria-hidden="true">
    <circle cx="8" cy="8" r="6.5" />
    <path d="M8 4.6v4M8 11.2h.01" />
  </svg>
);
const UploadIcon = () => (
  <svg width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
    <path d="M8 10.5V2.5M4.8 5.6 8 2.4l3.2 3.2M2.5 10.5v2a1 1 0 0 0 1 1h9a1 1 0 0 0 1-1v-2" />
  </svg>
);

export function FeedbackPage() {
  const { t } = useTranslation();
  const { user } = useAuthContext();
  const [content, setContent] = useState("");
  const [attachments, setAttachmentsState] = useState<FeedbackAttachment[]>([]);
  const [submitting, setSubmitting] = useState(false);
  const [errorText, setErrorText] = useState<string | null>(null);
  const [showSuccess, setShowSuccess] = useState(false);
  const [notice, setNotice] = useState<{ text: string; serial: number } | null>(null);
  const fileInput = useRef<HTMLInputElement>(null);

  // Handlers that outlive a render (the document's paste listener, a running submission) read these.
  const current = useRef({ attachments, submitting: false });
  const nextKey = useRef(1);
  const timers = useRef<{ success?: ReturnType<typeof setTimeout>; notice?: ReturnType<typeof setTimeout> }>({});

  const setAttachments = (next: FeedbackAttachment[]) => {
    current.current.attachments = next;
    setAttachmentsState(next);
  };
  const patchAttachment = (key: number, patch: Partial<FeedbackAttachment>) =>
    setAttachments(current.current.attachments.map((a) => (a.key === key ? { ...a, ...patch } : a)));

  const refusalText = (r: NonNullable<Picked<unknown>["refusal"]>) => (r.name === undefined ? t(r.key) : t(r.key, { name: r.name }));

  /** Appends what was accepted; with nothing accepted, the last refusal stays on the error line. */
  const attach = (picked: Picked<File>): boolean => {
    if (picked.accepted.length === 0) {
      if (picked.refusal) setErrorText(refusalText(picked.refusal));
      return false;
    }
    const added = picked.accepted.map((file) => ({ key: nextKey.current++, file, preview: URL.createObjectURL(file), uploading: false, uploaded: false }));
    setAttachments([...current.current.attachments, ...added]);
    setErrorText(null);
    return true;
  };

  const onChosen = (e: ChangeEvent<HTMLInputElement>) => {
    const files = Array.from(e.target.files ?? []);
    attach(pickChosen(files, current.current.attachments.length));
    // The same file can then be chosen again.
    e.target.value = "";
  };

  useEffect(() => {
    const onPaste = (e: ClipboardEvent) => {
      const items = e.clipboardData?.items;
      if (!items || items.length === 0) return;
      // Like the disabled controls, a paste adds nothing while a submission runs.
      if (current.current.submitting) return;
      const attached = current.current.attachments.length;
      if (attached >= MAX_IMAGES) {
        setErrorText(t("feedback.maxImagesError"));
        return;
      }
      const images: File[] = [];
      for (const item of Array.from(items)) {
        if (!item.type.startsWith("image/")) continue;
        const file = item.getAsFile();
        if (file) images.push(file);
      }
      const picked = pickPasted(images, attached);
      if (!attach(picked)) return;
      e.preventDefault();
      clearTimeout(timers.current.notice);
      setNotice((n) => ({ text: pasteNotice(picked.accepted.length), serial: (n?.serial ?? 0) + 1 }));
      timers.current.notice = setTimeout(() => setNotice(null), PASTE_NOTICE_MS);
    };
    document.addEventListener("paste", onPaste);
    return () => document.removeEventListener("paste", onPaste);
  }, [t]);

  // Leaving the page discards the form: its timers and its preview addresses go with it.
  useEffect(
    () => () => {
      clearTimeout(timers.current.success);
      clearTimeout(timers.current.notice);
      for (const a of current.current.attachments) URL.revokeObjectURL(a.preview);
    },
    [],
  );

  const removeAttachment = (index: number) => {
    const list = current.current.attachments;
    URL.revokeObjectURL(list[index].preview);
    setAttachments(list.filter((_, i) => i !== index));
  };

  const trimmed = content.trim();

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (current.current.submitting || trimmed.length < MIN_LENGTH) return;
    if (trimmed.length > MAX_LENGTH) {
      setErrorText(t("feedback.maxLengthError"));
      return;
    }
    current.current.submitting = true;
    setSubmitting(true);
    setErrorText(null);
    try {
      const token = await invoke<string>("get_access_token");
      if (!token) throw new Error("Failed to get access token");
      const backend = await backendConfig();
      if (!user?.id) throw new Error("Not logged in");

      const paths: string[] = [];
      const sending = current.current.attachments;
      for (let index = 0; index < sending.length; index++) {
        const a = sending[index];
        if (a.uploaded && a.storagePath) {
          paths.push(a.storagePath);
          continue;
        }
        const path = storagePath(user.id, Date.now(), index, a.file.type);
        patchAttachment(a.key, { uploading: true });
        try {
          await uploadImage(backend, token, path, a.file);
          patchAttachment(a.key, { uploading: false, uploaded: true, storagePath: path });
          paths.push(path);
        } catch (failure) {
          console.error("Failed to upload image:", String(failure));
          patchAttachment(a.key, { uploading: false });
          throw new Error(t("feedback.uploadError", { name: a.file.name }));
        }
      }

      const data = await createFeedback(backend, token, trimmed, paths);
      console.log("Feedback submitted:", JSON.stringify(data ?? null));
      try {
        await invoke("track_analytics_event", {
          event: "feedback_submitted",
          properties: { has_images: paths.length > 0, image_count: paths.length, content_length: trimmed.length },
        });
      } catch {
        // Analytics never fails a submission.
      }
      for (const a of current.current.attachments) URL.revokeObjectURL(a.preview);
      setAttachments([]);
      setContent("");
      clearTimeout(timers.current.success);
      setShowSuccess(true);
      timers.current.success = setTimeout(() => setShowSuccess(false), SUCCESS_BANNER_MS);
    } catch (failure) {
      console.error("Submit error:", String(failure));
      setErrorText(messageOf(failure) ?? t("feedback.submitError"));
    } finally {
      current.current.submitting = false;
      setSubmitting(false);
    }
  };

  const length = content.length;

  return (
    <div className="feedback-page">
      <div className="page-header">
        <h1 className="page-title">{t("feedback.title")}</h1>
        <p className="page-description">{t("feedback.description")}</p>
      </div>

      {showSuccess && (
        <div className="feedback-success">
          <CheckIcon />
          <span>{t("feedback.successMessage")}</span>
        </div>
      )}

      <form className="feedback-form" onSubmit={submit}>
        <div className="form-group">
          <label className="form-label" htmlFor="feedback-content">
            {t("feedback.contentLabel")} <span className="required">*</span>
          </label>
          <textarea
            id="feedback-content"
            className="form-textarea"
            rows={8}
            value={content}
            placeholder={t("feedback.contentPlaceholder")}
            disabled={submitting}
            onChange={(e) => setContent(e.target.value)}
          />
          <div className="form-hint">
            {length < MIN_LENGTH ? <span className="text-warning">{t("feedback.minCharsRemaining", { count: MIN_LENGTH - length })}</span> : <span className="text-muted" />}
            <span className={length > MAX_LENGTH ? "text-error" : "text-muted"}>
              {length} / {MAX_LENGTH}
            </span>
          </div>
        </div>

        <div className="form-group">
          <label className="form-label">
            {t("feedback.imagesLabel")} <span className="optional">({t("feedback.optional")})</span>
          </label>
          {notice && (
            <div key={notice.serial} className="paste-hint">
              {notice.text}
            </div>
          )}
          {attachments.length > 0 && (
            <div className="image-previews">
              {attachments.map((a, i) => (
                <div key={a.key} className="image-preview">
                  <img src={a.preview} alt={`Preview ${i + 1}`} />
                  {a.uploading ? (
                    <div className="image-uploading">
                      <div className="spinner" />
                    </div>
                  ) : (
                    <button type="button" className="image-remove" disabled={submitting} onClick={() => removeAttachment(i)}>
                      ✕
                    </button>
                  )}
                </div>
              ))}
            </div>
          )}
          {attachments.length < MAX_IMAGES && (
            <button type="button" className="btn-upload" disabled={submitting} onClick={() => fileInput.current?.click()}>
              <UploadIcon />
              {t("feedback.uploadButton")}
            </button>
          )}
          <input ref={fileInput} type="file" accept="image/*" multiple hidden onChange={onChosen} />
        </div>

        {errorText && (
          <div className="feedback-error">
            <AlertIcon />
            <span>{errorText}</span>
          </div>
        )}

        <div className="form-actions">
          <button type="submit" className="btn-submit" disabled={submitting || trimmed.length < MIN_LENGTH}>
            {submitting ? (
              <>
                <span className="spinner" />
                {t("feedback.submitting")}
              </>
            ) : (
              t("feedback.submitButton")
            )}
          </button>
        </div>
      </form>
    </div>
  );
}
