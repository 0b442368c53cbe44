// The start page: a greeting and what dictation has saved so far. Every card opens the history.
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";
import { formatNumber } from "../../shared/format";
import { useAuthContext } from "../contexts/AuthContext";
import { useStatusContext } from "../contexts/StatusContext";
import { currentGreeting, displayName, formatSavedTime, streakBadge } from "./home";
import { MicOutline } from "./pageIcons";


const METRIC_DRAWINGS: Record<string, ReactNode> = {
  bolt: <path d="M13 2 4 14h7l-1 8 9-12h-7l1-8Z" />,
  bell: <path d="M6 8a6 6 0 0 1 12 0c0 7 3 9 3 9H3s3-2 3-9M10.3 21a1.9 1.9 0 0 0 3.4 0" />,
  pen: <path d="M12 20h9M16.5 3.5a2.1 2.1 0 0 1 3 3L7 19l-4 1 1-4Z" />,
  clock: (
    <>
      <circle cx="12" cy="12" r="9" />
      <path d="M12 7v5l3 2" />
    </>
  ),
};

function MetricIcon({ drawing, color, background }: { drawing: string; color: string; background: string }) {
  return (
    <div className="metric-icon" style={{ background }}>
      <svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke={color} strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
        {METRIC_DRAWINGS[drawing]}
      </svg>
    </div>
  );
}

export function HomePage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { stats } = useStatusContext();
  const { user } = useAuthContext();

  const hasData = (stats?.total_usage_count ?? 0) > 0;
  const name = displayName(user);
  const greeting = currentGreeting(t);
  const saved = formatSavedTime(stats?.saved_time_seconds ?? 0, t);
  const badge = streakBadge(stats);
  const openHistory = () => navigate("/history");

  const metrics = [
    { drawing: "bolt", color: "#0A84FF", background: "rgba(10, 132, 255, 0.1)", value: formatNumber(stats?.total_usage_count ?? 0), unit: null, label: "home.metricUsage" },
    { drawing: "bell", color: "#30D158", background: "rgba(48, 209, 88, 0.1)", value: formatNumber(stats?.saved_keystrokes ?? 0), unit: null, label: "home.metricKeystrokes" },
    { drawing: "pen", color: "#FF9F0A", background: "rgba(255, 159, 10, 0.1)", value: formatNumber(stats?.total_char_count ?? 0), unit: t("home.unitChars"), label: "home.metricChars" },
    { drawing: "clock", color: "#AF52DE", background: "rgba(175, 82, 222, 0.1)", value: saved.value, unit: saved.unit, label: "home.metricTime" },
  ];

  return (
    <div className="page-home">
      <div className="page-header home-page-header">
        <h1 className="home-greeting">{name ? t("home.headingWithName", { greeting, name }) : greeting}</h1>
        <p className="home-subtext">{hasData ? t("home.subTextWithData", { value: saved.value, unit: saved.unit }) : t("home.subTextEmpty")}</p>
      </div>

      <div className="card stats-hero" onClick={openHistory}>
        <div className="stats-hero-header">
          <span className="stats-hero-title">{t("home.statsTitle")}</span>
          {badge && <span className="streak-badge">{t(badge)}</span>}
        </div>
        {hasData && stats ? (
          <>
            <div className="stats-hero-number">
              <span className="stats-hero-value">{saved.value}</span>
              <span className="stats-hero-unit">{saved.unit}</span>
            </div>
            <div className="stats-hero-subtitle">{t("home.savedTimeLabel")}</div>
            <div className="stats-hero-detail">
              {t("home.savedTimeDetail", { chars: formatNumber(stats.total_char_count), keystrokes: formatNumber(stats.saved_keystrokes) })}
            </div>
          </>
        ) : (
          <div className="stats-hero-empty">
            <div className="stats-hero-empty-icon">
              <MicOutline size={32} stroke={1.5} />
            </div>
            <div className="stats-hero-empty-title">{t("home.emptyTitle")}</div>
            <div className="stats-hero-empty-hint">{t("home.emptyHint")}</div>
          </div>
        )}
      </div>

      <div className="stats-grid">
        {metrics.map((m) => (
          <div className="card metric-card" key={m.label} onClick={openHistory}>
            <MetricIcon drawing={m.drawing} color={m.color} background={m.background} />
            <div className="metric-value">
              {m.value}
              {m.unit !== null && <span className="metric-value-unit">{m.unit}</span>}
            </div>
            <div className="metric-label">{t(m.label)}</div>
          </div>
        ))}
      </div>
    </div>
  );
}
