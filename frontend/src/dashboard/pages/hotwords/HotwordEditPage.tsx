import { useEffect, useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate, useSearchParams } from "react-router-dom";
import { invoke } from "../../../bridge";
import { AlertCircle, ChevronLeft } from "./icons";
import {
  canSave,
  failureText,
  HOTWORD_CATEGORIES,
  HOTWORD_SCENES,
  initialScenes,
  MAX_TERM_LENGTH,
  toggleScene,
  type Hotword,
} from "./model";

export function HotwordEditPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const id = params.get("id");
  const editing = id !== null;

  const [term, setTerm] = useState("");
  const [category, setCategory] = useState<string>("other");
  const [scenes, setScenes] = useState<string[]>(["general"]);
  const [enabled, setEnabled] = useState(true);
  const [loading, setLoading] = useState(editing);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [loaded, setLoaded] = useState<Hotword | null>(null);

  useEffect(() => {
    if (id === null) return;
    let live = true;
    // A missing hotword sends the page back to the list, without leaving the editor in the history.
    const leave = () => navigate("/hotwords", { replace: true });
    invoke<Hotword[]>("get_hotwords").then(
      (list) => {
        if (!live) return;
        const found = Array.isArray(list) ? list.find((h) => h.id === id) : undefined;
        if (!found) return leave();
        setTerm(found.term);
        setCategory(found.category);
        setScenes(initialScenes(found));
        setEnabled(found.enabled);
        setLoaded(found);
        setLoading(false);
      },
      () => live && leave(),
    );
    return () => {
      live = false;
    };
  }, [id, navigate]);

  const valid = canSave(term, scenes);

  const save = async () => {
    if (!valid || saving) return;
    setSaving(true);
    setError(null);
    const trimmed = term.trim();
    try {
      if (editing && loaded) {
        await invoke("update_hotword", { hotword: { ...loaded, term: trimmed, category, scenes: [...scenes], enabled } });
      } else {
        await invoke("add_hotword", { term: trimmed, category, scenes: [...scenes] });
      }
    } catch (e) {
      setError(failureText(e));
      setSaving(false);
      return;
    }
    invoke("sync_hotwords").catch(() => {});
    navigate("/hotwords");
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== "Enter") return;
    // Enter that confirms an input method's composition (Chinese input) is not a save.
    if (e.nativeEvent.isComposing || e.keyCode === 229) return;
    e.preventDefault();
    void save();
  };

  if (loading) {
    return (
      <div className="hotword-edit-page">
        <div className="hotword-edit-loading">{t("hotwords.loading")}</div>
      </div>
    );
  }

  return (
    <div className="hotword-edit-page">
      <div className="hotword-edit-header">
        <button type="button" className="hotword-back-btn" onClick={() => navigate("/hotwords")}>
          <ChevronLeft />
          {t("hotwords.edit.backToList")}
        </button>
        <h1 className="hotword-edit-title">{editing ? t("hotwords.edit.titleEdit") : t("hotwords.edit.titleAdd")}</h1>
      </div>
      <div className="hotword-edit-body">
        <div className="hotword-edit-section">
          <label className="hotword-field-label" htmlFor="hotword-term">
            {t("hotwords.edit.fieldTerm")}
          </label>
          <input
            id="hotword-term"
            className="hotword-field-input"
            type="text"
            value={term}
            placeholder={t("hotwords.edit.placeholder")}
            maxLength={MAX_TERM_LENGTH}
            autoFocus
            disabled={saving}
            onChange={(e) => setTerm(e.target.value)}
            onKeyDown={onKeyDown}
          />
          <div className="hotword-field-hint">
            {term.length} / {MAX_TERM_LENGTH}
          </div>
        </div>
        <div className="hotword-edit-section">
          <div className="hotword-field-label">{t("hotwords.edit.fieldCategory")}</div>
          <div className="hotword-chip-group">
            {HOTWORD_CATEGORIES.map((c) => (
              <button key={c} type="button" className={c === category ? "hotword-chip selected" : "hotword-chip"} disabled={saving} onClick={() => setCategory(c)}>
                {t(`hotwords.category.${c}`)}
              </button>
            ))}
          </div>
        </div>
        <div className="hotword-edit-section">
          <div className="hotword-field-label">{t("hotwords.edit.fieldScenes")}</div>
          <div className="hotword-field-sub">{t("hotwords.edit.scenesHint")}</div>
          <div className="hotword-chip-group">
            {HOTWORD_SCENES.map((s) => (
              <button
                key={s}
                type="button"
                className={scenes.includes(s) ? "hotword-chip selected" : "hotword-chip"}
                disabled={saving}
                onClick={() => setScenes((current) => toggleScene(current, s))}
              >
                {t(`hotwords.edit.scene.${s}`)}
              </button>
            ))}
          </div>
        </div>
        {editing && (
          <div className="hotword-toggle-row">
            <div>
              <div className="hotword-field-label">{t("hotwords.edit.fieldEnabled")}</div>
              <div className="hotword-field-sub">{t("hotwords.edit.enabledHint")}</div>
            </div>
            <label className="toggle-switch">
              <input type="checkbox" checked={enabled} disabled={saving} onChange={(e) => setEnabled(e.target.checked)} />
              <span className="toggle-slider" />
            </label>
          </div>
        )}
        {error && (
          <div className="hotword-edit-error">
            <AlertCircle size={15} />
            <span>{error}</span>
          </div>
        )}
        <p className="hotword-privacy-note">{t("hotwords.edit.privacyNote")}</p>
        <button type="button" className="hotword-save-btn" disabled={!valid || saving} onClick={() => void save()}>
          {saving ? t("hotwords.edit.savingBtn") : t("hotwords.edit.saveBtn")}
        </button>
      </div>
    </div>
  );
}
