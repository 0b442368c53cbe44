// Trigger key, long-record key, command mode, activation policy and microphone, saved by
// themselves half a second after the last change.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";
import { invoke } from "../../bridge";
import { IS_MAC } from "../../shared/platform";
import { readSettings, RECORDABLE_KEYS, saveSettingsWith, type Settings } from "../../shared/settings";
import type { AudioDeviceInfo } from "../../shared/types";
import { ExclamationCircle } from "./pageIcons";
import { keyLabel } from "../../shared/keys";
import { mergeEdits, micOptions, normalizePolicy, type EditedKey } from "./settings";

export const AUTOSAVE_DELAY_MS = 500;
export const SAVED_SHOWN_MS = 2000;
export const ERROR_SHOWN_MS = 3000;

type SaveStatus = "idle" | "saving" | "saved" | "error";
type Target = "trigger" | "longRecord";

function Icon({ size = 16, children }: { size?: number; children: ReactNode }) {
  return (
    <svg width={size} height={size} viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.3" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      {children}
    </svg>
  );
}
const KeyboardIcon = () => (
  <Icon>
    <rect x="1.5" y="4" width="13" height="8.5" rx="1.5" />
    <path d="M4 6.8h.01M6.5 6.8h.01M9 6.8h.01M11.5 6.8h.01M5 9.8h6" />
  </Icon>
);
const MicIcon = () => (
  <Icon>
    <rect x="6" y="2" width="4" height="7.5" rx="2" />
    <path d="M3.5 7.5a4.5 4.5 0 0 0 9 0M8 12v2" />
  </Icon>
);
const RefreshIcon = ({ spinning }: { spinning: boolean }) => (
  <svg className={spinning ? "spinning" : undefined} width="14" height="14" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.4" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
    <path d="M13.5 8a5.5 5.5 0 1 1-1.6-3.9M13.5 2.5v3h-3" />
  </svg>
);
const ListIcon = () => (
  <Icon>
    <path d="M5.5 4h8M5.5 8h8M5.5 12h8M2.5 4h.01M2.5 8h.01M2.5 12h.01" />
  </Icon>
);
const BubbleIcon = () => (
  <Icon>
    <path d="M2.5 3.5h11v7h-6l-3 2.5v-2.5h-2Z" />
  </Icon>
);
const Chevron = () => (
  <svg width="14" height="14" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round" strokeLinejoin="round" style={{ opacity: 0.4 }} aria-hidden="true">
    <path d="m6 3 5 5-5 5" />
  </svg>
);

/**
 * The page's copy of the settings and its autosave. Each save writes the keys edited here over
 * the live record read at save time; an edit still waiting when the page closes is saved then.
 */
function useAutosavedSettings() {
  const [copy, setCopy] = useState<Settings | null>(null);
  const [status, setStatus] = useState<SaveStatus>("idle");
  const armed = useRef(false);
  const armingFrame = useRef(0);
  const edited = useRef(new Set<EditedKey>());
  const pending = useRef<{ timer: number; save: () => void } | null>(null);
  const statusTimer = useRef<number | undefined>(undefined);
  const mounted = useRef(true);
  // Saves run one after another, so the newest edit is always the last one written.
  const queue = useRef<Promise<void>>(Promise.resolve());

  useEffect(() => {
    readSettings().then(
      (s) => {
        if (mounted.current) setCopy(normalizePolicy(s));
      },
      (e) => console.warn("[settings] get_settings failed:", e),
    );
    return () => {
      mounted.current = false;
      cancelAnimationFrame(armingFrame.current);
      clearTimeout(statusTimer.current);
      const p = pending.current;
      if (p) {
        clearTimeout(p.timer);
        p.save();
      }
    };
  }, []);

  const showStatus = (s: SaveStatus, backToIdleMs?: number) => {
    if (!mounted.current) return;
    setStatus(s);
    if (backToIdleMs === undefined) return;
    clearTimeout(statusTimer.current);
    statusTimer.current = window.setTimeout(() => setStatus("idle"), backToIdleMs);
  };

  useEffect(() => {
    if (!copy) return;
    if (!armed.current) {
      // The first record shown is not an edit: saving starts one frame after it was applied.
      if (!armingFrame.current) armingFrame.current = requestAnimationFrame(() => (armed.current = true));
      return;
    }
    if (pending.current) clearTimeout(pending.current.timer);
    const snapshot = copy;
    const keys = [...edited.current];
    const save = () => {
      pending.current = null;
      showStatus("saving");
      queue.current = queue.current
        .then(() => saveSettingsWith((live) => mergeEdits(live, snapshot, keys)))
        .then(
          () => showStatus("saved", SAVED_SHOWN_MS),
          (e) => {
            console.warn("[settings] save_settings failed:", e);
            showStatus("error", ERROR_SHOWN_MS);
          },
        );
    };
    pending.current = { timer: window.setTimeout(save, AUTOSAVE_DELAY_MS), save };
  }, [copy]);

  const edit = useCallback((patch: Partial<Pick<Settings, EditedKey>>) => {
    for (const k of Object.keys(patch) as EditedKey[]) edited.current.add(k);
    setCopy((c) => (c ? { ...c, ...patch } : c));
  }, []);

  return { copy, status, edit };
}

function useAudioDevices() {
  const [devices, setDevices] = useState<AudioDeviceInfo[]>([]);
  const [loading, setLoading] = useState(true);
  const load = useCallback(() => {
    setLoading(true);
    invoke<AudioDeviceInfo[]>("list_audio_devices")
      .then(
        (list) => setDevices(Array.isArray(list) ? list : []),
        () => setDevices([]),
      )
      .finally(() => setLoading(false));
  }, []);
  useEffect(load, [load]);
  return { devices, loading, load };
}

export function SettingsPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { copy, status, edit } = useAutosavedSettings();
  const { devices, loading: devicesLoading, load: loadDevices } = useAudioDevices();
  const [target, setTarget] = useState<Target | null>(null);
  const hasCopy = copy !== null;

  useEffect(() => {
    if (!target || !hasCopy) return;
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopImmediatePropagation();
      if (e.code === "Escape" || e.key === "Escape") {
        setTarget(null);
      } else if (RECORDABLE_KEYS.includes(e.code)) {
        edit(target === "trigger" ? { hotkey_trigger: e.code } : { long_record_key: e.code });
        setTarget(null);
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [target, hasCopy, edit]);

  if (!copy) return null;
  const label = (name: string) => keyLabel(name, IS_MAC);

  const recording = (
    <div className="hotkey-recording">
      <span className="recording-dot" />
      <span className="recording-text">{t("settings.pressKey")}</span>
      <button
        type="button"
        className="hotkey-cancel-btn"
        onMouseDown={(e) => {
          e.preventDefault();
          e.stopPropagation();
          setTarget(null);
        }}
      >
        ✕
      </button>
    </div>
  );
  const chip = (which: Target, value: string, resetTitle: string, reset: () => void) =>
    target === which ? (
      recording
    ) : (
      <>
        <button type="button" className="hotkey-chip" title={t("settings.clickToRecord")} onClick={() => setTarget(which)}>
          {label(value)}
        </button>
        <button type="button" className="hotkey-clear-btn" title={resetTitle} onClick={reset}>
          ✕
        </button>
      </>
    );
  const statusText: Record<SaveStatus, string> = { idle: "", saving: t("settings.saving"), saved: t("settings.saved"), error: t("settings.saveError") };
  const showWarning = !devicesLoading && devices.length === 0;
  const link = (to: string, icon: ReactNode, title: string, desc: string) => (
    <div
      className="card settings-feedback-card"
      role="button"
      tabIndex={0}
      onClick={() => navigate(to)}
      onKeyDown={(e) => {
        if (e.key === "Enter") navigate(to);
      }}
    >
      <div className="settings-feedback-row">
        <div className="settings-feedback-left">
          {icon}
          <div>
            <div className="settings-feedback-title">{title}</div>
            <div className="settings-feedback-desc">{desc}</div>
          </div>
        </div>
        <Chevron />
      </div>
    </div>
  );

  return (
    <div className="page-settings">
      <div className="page-header">
        <div className="page-header-row">
          <h1>{t("settings.title")}</h1>
          <span className={`auto-save-status ${status}`}>{statusText[status]}</span>
        </div>
        <p>{t("settings.subtitle")}</p>
      </div>

      <div className="card">
        <div className="card-title">
          <KeyboardIcon />
          {t("settings.hotkeySection")}
        </div>
        <div className="hotkey-section">
          <div className="hotkey-row">
            <div className="hotkey-info">
              <div className="hotkey-name">{t("settings.voiceInput")}</div>
              <div className="hotkey-desc">{t("settings.voiceInputDesc")}</div>
            </div>
            <div className="hotkey-value">{chip("trigger", copy.hotkey_trigger, t("settings.resetTrigger"), () => edit({ hotkey_trigger: "AltRight" }))}</div>
          </div>
          <div className="hotkey-row">
            <div className="hotkey-info">
              <div className="hotkey-name">{t("settings.longRecord")}</div>
              <div className="hotkey-desc">{t("settings.longRecordDesc")}</div>
            </div>
            <div className="hotkey-value">
              <span className="hotkey-chip readonly">{label(copy.hotkey_trigger)}</span>
              <span className="hotkey-plus">+</span>
              {chip("longRecord", copy.long_record_key, t("settings.resetLongRecord"), () => edit({ long_record_key: "Space" }))}
            </div>
          </div>
          <div className="hotkey-row">
            <div className="hotkey-info">
              <div className="hotkey-name">{t("settings.commandMode")}</div>
              <div className="hotkey-desc">{copy.command_mode_enabled ? t("settings.commandModeOn", { key: label(copy.hotkey_trigger) }) : t("settings.commandModeOff")}</div>
            </div>
            <div className="hotkey-value">
              <label className="toggle-switch">
                <input type="checkbox" checked={copy.command_mode_enabled} onChange={(e) => edit({ command_mode_enabled: e.target.checked })} />
                <span className="toggle-slider" />
              </label>
            </div>
          </div>
        </div>
        <div className="form-hint">{t("settings.hotkeyHint")}</div>
      </div>

      <div className="card">
        <div className="card-title">
          <ExclamationCircle />
          {t("settings.activationSection")}
        </div>
        <div className="form-group">
          <div className="policy-options">
            {(["smart", "relaxed"] as const).map((p) => {
              const name = p === "smart" ? "Smart" : "Relaxed";
              return (
                <label key={p} className={copy.activation_policy === p ? "policy-option selected" : "policy-option"}>
                  <input type="radio" name="activation_policy" value={p} checked={copy.activation_policy === p} onChange={() => edit({ activation_policy: p })} />
                  <div className="policy-content">
                    <div className="policy-label">{t(`settings.policy${name}`)}</div>
                    <div className="policy-desc">{t(`settings.policy${name}Desc`)}</div>
                  </div>
                </label>
              );
            })}
          </div>
          <div className="form-hint">{t("settings.policyHint")}</div>
        </div>
      </div>

      <div className="card">
        <div className="card-title">
          <MicIcon />
          {t("settings.audioSection")}
        </div>
        <div className="form-group">
          <div className="mic-header">
            <span className="form-label">{t("settings.microphone")}</span>
            <button type="button" className="mic-refresh-btn" title={t("settings.refreshDevices")} disabled={devicesLoading} onClick={loadDevices}>
              <RefreshIcon spinning={devicesLoading} />
            </button>
          </div>
          {showWarning ? (
            <div className="mic-warning">
              <ExclamationCircle />
              <span>{t("settings.noMicWarning")}</span>
            </div>
          ) : (
            <select className="form-input mic-select" value={copy.selected_microphone ?? ""} onChange={(e) => edit({ selected_microphone: e.target.value || null })}>
              {micOptions(devices, copy.selected_microphone, t).map((o) => (
                <option key={`${o.value}`} value={o.value}>
                  {o.text}
                </option>
              ))}
            </select>
          )}
          <div className="form-hint">{t("settings.micHint")}</div>
        </div>
      </div>

      {link("/hotwords", <ListIcon />, "个人热词", "配置专有名词、人名、产品名，帮助语音识别更准确")}
      {link("/feedback", <BubbleIcon />, t("settings.feedbackTitle"), t("settings.feedbackDesc"))}
    </div>
  );
}
