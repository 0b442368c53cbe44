import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";
import { invoke } from "../../../bridge";
import { AlertCircle, CheckMark, ChevronLeft, ListGlyph, Pencil, Plus, WasteBin } from "./icons";
import { failureText, isKnownCategory, MAX_HOTWORDS, type Hotword } from "./model";

/** How long the "deleted" notice stays. */
export const SUCCESS_NOTICE_MS = 3000;

const editAddress = (id: string) => `/hotwords/edit?id=${encodeURIComponent(id)}`;

export function HotwordListPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [hotwords, setHotwords] = useState<Hotword[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [success, setSuccess] = useState<string | null>(null);
  const successTimer = useRef<ReturnType<typeof setTimeout>>(undefined);

  useEffect(() => {
    let live = true;
    invoke<Hotword[]>("get_hotwords").then(
      (list) => live && setHotwords(Array.isArray(list) ? list : []),
      (e) => live && setError(failureText(e)),
    ).finally(() => live && setLoading(false));
    return () => {
      live = false;
      clearTimeout(successTimer.current);
    };
  }, []);

  const showSuccess = (text: string) => {
    clearTimeout(successTimer.current);
    setSuccess(text);
    successTimer.current = setTimeout(() => setSuccess(null), SUCCESS_NOTICE_MS);
  };

  // The switch moves at once; a refusal puts back this row's record from before the change only.
  const toggle = (before: Hotword, enabled: boolean) => {
    const updated = { ...before, enabled };
    const put = (record: Hotword) => setHotwords((list) => list.map((h) => (h.id === before.id ? record : h)));
    put(updated);
    invoke("update_hotword", { hotword: updated }).catch((e) => {
      put(before);
      setError(failureText(e));
    });
  };

  const remove = (id: string) => {
    setError(null);
    invoke("delete_hotword", { id }).then(
      () => {
        setHotwords((list) => list.filter((h) => h.id !== id));
        showSuccess(t("hotwords.successDeleted"));
      },
      (e) => setError(failureText(e)),
    );
  };

  const enabledCount = hotwords.filter((h) => h.enabled).length;

  return (
    <div className="hotwords-page">
      <button type="button" className="hotwords-back-btn" onClick={() => navigate("/settings")}>
        <ChevronLeft />
        {t("hotwords.backToSettings")}
      </button>
      <div className="page-header">
        <h1 className="page-title">{t("hotwords.title")}</h1>
        <p className="page-description">{t("hotwords.description")}</p>
      </div>
      {success && (
        <div className="hotwords-success">
          <CheckMark />
          <span>{success}</span>
        </div>
      )}
      {error && (
        <div className="hotwords-error">
          <AlertCircle />
          <span>{error}</span>
        </div>
      )}
      <div className="hotwords-toolbar">
        <span className="hotwords-stats">
          {loading ? t("hotwords.loading") : t("hotwords.statsCount", { count: hotwords.length, max: MAX_HOTWORDS, enabled: enabledCount })}
        </span>
        <button type="button" className="btn-add-hotword" disabled={hotwords.length >= MAX_HOTWORDS} onClick={() => navigate("/hotwords/edit")}>
          <Plus />
          {t("hotwords.addBtn")}
        </button>
      </div>
      {!loading && hotwords.length === 0 && (
        <div className="hotwords-empty">
          <ListGlyph />
          <p>{t("hotwords.emptyTitle")}</p>
          <p className="hotwords-empty-sub">{t("hotwords.emptyHint")}</p>
        </div>
      )}
      {hotwords.length > 0 && (
        <div className="hotwords-table">
          <div className="hotwords-table-header">
            <span className="col-term">{t("hotwords.colTerm")}</span>
            <span className="col-category">{t("hotwords.colCategory")}</span>
            <span className="col-enabled">{t("hotwords.colEnabled")}</span>
            <span className="col-actions" />
          </div>
          {hotwords.map((h) => (
            <div key={h.id} className={h.enabled ? "hotwords-row" : "hotwords-row disabled"}>
              <span className="col-term hw-term" title={t("hotwords.editTitle")} onClick={() => navigate(editAddress(h.id))}>
                {h.term}
              </span>
              <span className="col-category">
                <span className="category-badge">{isKnownCategory(h.category) ? t(`hotwords.category.${h.category}`) : h.category}</span>
              </span>
              <span className="col-enabled">
                <label className="toggle-switch">
                  <input type="checkbox" checked={h.enabled} onChange={(e) => toggle(h, e.target.checked)} />
                  <span className="toggle-slider" />
                </label>
              </span>
              <span className="col-actions row-actions">
                <button type="button" className="btn-row-edit" title={t("hotwords.editBtn")} onClick={() => navigate(editAddress(h.id))}>
                  <Pencil />
                </button>
                <button type="button" className="btn-row-delete" title={t("hotwords.deleteBtn")} onClick={() => remove(h.id)}>
                  <WasteBin />
                </button>
              </span>
            </div>
          ))}
        </div>
      )}
      <p className="hotwords-footer-hint">{t("hotwords.footerHint")}</p>
    </div>
  );
}
