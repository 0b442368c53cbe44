// The stored dictations as a timeline, newest first, with a divider above each day.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useHistoryContext } from "../contexts/HistoryContext";
import { useStatusContext } from "../contexts/StatusContext";
import { dividerFlags, formatEntryTime, visibleEntries } from "./history";
import { MicOutline } from "./pageIcons";

// Whether the page was left with a search in force: the list then still holds that search's
// answer, and coming back must show the whole history under the empty field.
let leftWithSearch = false;

function Magnifier() {
  return (
    <svg className="history-search-icon" width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor" strokeWidth="1.3" strokeLinecap="round" aria-hidden="true">
      <circle cx="6" cy="6" r="4.2" />
      <path d="m9.2 9.2 3 3" />
    </svg>
  );
}

function Cross() {
  return (
    <svg width="12" height="12" viewBox="0 0 12 12" fill="none" stroke="currentColor" strokeWidth="1.3" strokeLinecap="round" aria-hidden="true">
      <path d="m3 3 6 6M9 3 3 9" />
    </svg>
  );
}

export function HistoryPage() {
  const { t } = useTranslation();
  const { entries, total, loading, reload, deleteEntry, clearAll } = useHistoryContext();
  const { refreshStats } = useStatusContext();
  const [searchText, setSearchText] = useState("");
  const search = useRef(searchText);
  search.current = searchText;

  useEffect(() => {
    if (leftWithSearch) {
      leftWithSearch = false;
      reload();
    }
    return () => {
      leftWithSearch = search.current !== "";
    };
  }, [reload]);

  const onSearch = (text: string) => {
    setSearchText(text);
    reload(text);
  };
  // The totals and the streak on the home page follow the deletions.
  const remove = async (id: number) => {
    await deleteEntry(id);
    refreshStats();
  };
  const clear = async () => {
    if (!window.confirm(t("history.clearConfirm"))) return;
    await clearAll();
    refreshStats();
  };

  const shown = visibleEntries(entries, searchText);
  const dividers = dividerFlags(shown);
  const now = new Date();

  let body;
  if (loading && entries.length === 0) {
    body = (
      <div className="history-loading">
        <div className="history-loading-dots">
          <span />
          <span />
          <span />
        </div>
        <div className="history-loading-text">{t("history.loading")}</div>
      </div>
    );
  } else if (shown.length === 0) {
    body = (
      <div className="history-empty">
        <div className="history-empty-icon">
          <MicOutline size={40} stroke={1.2} />
        </div>
        <div className="history-empty-title">{t("history.emptyTitle")}</div>
        <div className="history-empty-hint">{t("history.emptyHint")}</div>
      </div>
    );
  } else {
    body = (
      <div className="history-timeline">
        {shown.map((e, i) => {
          const { time, dateLabel } = formatEntryTime(e.created_at, t, now);
          return (
            <div className="timeline-group" key={e.id}>
              {dividers[i] && (
                <div className="timeline-date-divider">
                  <span className="timeline-date-label">{dateLabel}</span>
                </div>
              )}
              <article className="timeline-item">
                <div className="timeline-rail">
                  <span className="timeline-dot" />
                  {i < shown.length - 1 && <span className="timeline-line" />}
                </div>
                <div className="timeline-card">
                  <div className="timeline-card-header">
                    <span className="timeline-time">{time}</span>
                    {e.context && <span className="timeline-context-badge">{e.context}</span>}
                    <button type="button" className="timeline-delete-btn" title={t("history.deleteEntry")} onClick={() => remove(e.id)}>
                      <Cross />
                    </button>
                  </div>
                  <div className="timeline-card-body">
                    <div className="timeline-polished">{e.polished_text}</div>
                    <div className="timeline-raw-block">
                      <span className="timeline-raw-label">{t("history.rawLabel")}</span>
                      <span className="timeline-raw-text">{e.raw_text}</span>
                    </div>
                  </div>
                </div>
              </article>
            </div>
          );
        })}
      </div>
    );
  }

  return (
    <div className="page-history">
      <div className="page-header history-page-header">
        <div className="history-header-row">
          <div>
            <h1>{t("history.title")}</h1>
            <p className="history-header-sub">{t("history.subtitle")}</p>
          </div>
          {entries.length > 0 && (
            <button type="button" className="history-clear-btn" onClick={clear}>
              {t("history.clearAll")}
            </button>
          )}
        </div>
      </div>
      <div className="history-toolbar">
        <div className="history-search-wrap">
          <Magnifier />
          <input className="history-search-input" type="text" placeholder={t("history.searchPlaceholder")} value={searchText} onChange={(e) => onSearch(e.target.value)} />
        </div>
        <span className="history-count">{t("history.count", { count: total })}</span>
      </div>
      {body}
    </div>
  );
}
