import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type MouseEvent } from "react";
import { useTranslation } from "react-i18next";
import { announceListening, currentWindow, invoke } from "../bridge";
import { subscribeAll } from "../shared/events";
import { keyLabel } from "../shared/keys";
import { IS_MAC } from "../shared/platform";
import { IslandDrag } from "./drag";
import { ISLAND_EVENTS, IslandMachine, type IslandSnapshot } from "./machine";
import { WindowHeightFitter } from "./sizing";
import { formatElapsed, shortenMessage } from "./text";
import { hintKey, isLive, notice, phaseKey, primaryLine, showsTarget, TIMED, type LiveState } from "./view";
import { WaveCanvas } from "./WaveCanvas";

// Commands of the island: none is awaited, and a failure is not the user's business.
const run = (command: string) => void invoke(command, {}).catch(() => {});

/** The finish key of a command recording: the configured trigger key once the settings are read. */
function useTriggerLabel(refresh: boolean): string {
  const [label, setLabel] = useState(IS_MAC ? "Option" : "Alt");
  useEffect(() => {
    let live = true;
    invoke<{ hotkey_trigger?: unknown }>("get_settings", {}).then(
      (s) => {
        if (live && typeof s?.hotkey_trigger === "string") setLabel(keyLabel(s.hotkey_trigger));
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [refresh]);
  return label;
}

export function DynamicIsland() {
  const [machine] = useState(() => new IslandMachine());
  const s = useSyncExternalStore(machine.subscribe, machine.getSnapshot);
  const rootRef = useRef<HTMLDivElement>(null);
  const dragRef = useRef<IslandDrag | null>(null);
  const [dragging, setDragging] = useState(false);
  const [fitter] = useState(() => new WindowHeightFitter((w, h) => currentWindow.setSize(w, h)));
  const finishKey = useTriggerLabel(s.pendingCommand);

  useEffect(() => {
    // Once every subscription has settled, the shell sends what it held for the page meanwhile.
    const end = subscribeAll(
      ISLAND_EVENTS.map((name) => ({ event: name, handler: (payload: unknown) => machine.handle(name, payload) })),
      () => announceListening().catch((e) => console.warn("[island] cannot announce its listeners:", e)),
    );
    return () => {
      end();
      machine.dispose();
    };
  }, [machine]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        run("cancel_all");
        machine.escape();
      } else if (e.key === "Enter" && machine.getSnapshot().state === "command-preview") {
        e.preventDefault();
        run("command_accept");
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [machine]);

  useLayoutEffect(() => (rootRef.current ? fitter.observe(rootRef.current) : undefined), [fitter]);
  // Every show resets the window to its nominal size, so the height asked before is void.
  useLayoutEffect(() => {
    if (s.shows > 0) fitter.refit();
  }, [fitter, s.shows]);

  useEffect(() => {
    const drag = new IslandDrag(
      {
        startDragging: () => currentWindow.startDragging(),
        captureLayout: () => invoke("capture_island_layout_from_window", {}),
      },
      setDragging,
    );
    dragRef.current = drag;
    let live = true;
    const ends: Array<() => void> = [];
    const keep = (p: Promise<() => void>) =>
      p.then(
        (end) => (live ? ends.push(end) : end()),
        (e) => console.warn("[island] window events unavailable:", e),
      );
    keep(currentWindow.onMoved(() => drag.moved()));
    // Without the release notice, a drag ends by the time rule alone.
    currentWindow.onDragEnded(() => drag.ended()).then(
      (end) => (live ? ends.push(end) : end()),
      (e) => {
        console.warn("[island] window events unavailable:", e);
        drag.releaseUnheard();
      },
    );
    return () => {
      live = false;
      drag.dispose();
      for (const end of ends) end();
      if (dragRef.current === drag) dragRef.current = null;
    };
  }, []);

  const onMouseDown = (e: MouseEvent) => dragRef.current?.press(e.nativeEvent);

  return (
    <div
      ref={rootRef}
      className={`dynamic-island ${s.state}${dragging ? " is-dragging" : ""}`}
      onMouseDown={onMouseDown}
      onDoubleClick={() => run("show_dashboard")}
    >
      {s.state === "idle" && (
        <div className="island-idle">
          <span className="idle-dot" />
          <span className="idle-text">Marlune</span>
        </div>
      )}
      {isLive(s.state) && <LiveCard s={s} state={s.state} finishKey={finishKey} />}
      {s.state === "command-preview" && <CommandCard s={s} />}
      <NoticeLine s={s} />
    </div>
  );
}

function LiveCard({ s, state, finishKey }: { s: IslandSnapshot; state: LiveState; finishKey: string }) {
  const { t } = useTranslation();
  const primary = primaryLine(s, state);
  const hint = hintKey(s, state);
  const recording = state === "recording" || state === "command-recording";
  const category = s.context
    ? t(`island.category.${s.context.category}`, { defaultValue: t("island.category.General") })
    : null;
  return (
    <div className="island-live-card">
      <div className="live-header">
        <div className="live-header-leading">
          <div className={`phase-pill ${state}`}>
            <span className={`phase-indicator ${state}`} />
            <span className="phase-label">{t(phaseKey(s, state))}</span>
          </div>
          {recording && (
            <div className="header-wave">
              <WaveCanvas spectrum={s.spectrum} rms={s.rms} compact />
            </div>
          )}
        </div>
        <div className="live-badges">
          {category !== null && (
            <span className="meta-badge">
              <span className="meta-badge-label">{category}</span>
            </span>
          )}
          {s.longRecord && (
            <span className="meta-badge meta-badge-warm">
              <span className="meta-badge-label">{t("island.longRecord")}</span>
            </span>
          )}
          {TIMED.has(state) && <span className="time-badge">{formatElapsed(s.elapsedSeconds)}</span>}
        </div>
      </div>
      <div className="live-body">
        <div className="live-copy">
          {primary && <p className={`live-primary${state === "injection-failed" ? " warning" : ""}`}>{primary}</p>}
          {showsTarget(s, state) && (
            <div className="context-preview">
              <span className="context-preview-source">{t("island.contextSelectedText")}</span>
              <span className="context-preview-text">{s.targetPreview}</span>
            </div>
          )}
          {hint && state !== "command-recording" && <p className="live-status-hint">{t(hint)}</p>}
        </div>
      </div>
      {state === "command-recording" && (
        <div className="live-action-bar">
          <span className="action-hint action-hint-muted">{hint ? t(hint) : ""}</span>
          <span className="action-bar-spacer" />
          <span className="action-hint">
            <span className="kbd">{finishKey}</span>
            {t("island.finishRecording")}
          </span>
          <span className="action-hint action-hint-muted">
            <span className="kbd">Esc</span>
            {t("island.cancel")}
          </span>
        </div>
      )}
    </div>
  );
}

function CommandCard({ s }: { s: IslandSnapshot }) {
  const { t } = useTranslation();
  return (
    <div className="island-command-card">
      <div className="command-header">
        <div className="phase-pill command-preview">
          <span className="phase-indicator command-preview" />
          <span className="phase-label">{t("island.phase.commandResult")}</span>
        </div>
        {s.targetType === "selected_text" && (
          <span className="meta-badge meta-badge-info">
            <span className="meta-badge-label">{t("island.targetSelectedText")}</span>
          </span>
        )}
      </div>
      <div className="command-body">
        <div className="command-result-text">{s.commandResult}</div>
      </div>
      <div className="command-actions">
        <button type="button" className="command-btn command-btn-discard interactive" onClick={() => run("command_discard")}>
          <span className="kbd">Esc</span>
          {t("island.cancel")}
        </button>
        <button type="button" className="command-btn command-btn-accept interactive" onClick={() => run("command_accept")}>
          <span className="kbd">↵</span>
          {t("island.insert")}
        </button>
      </div>
    </div>
  );
}

function NoticeLine({ s }: { s: IslandSnapshot }) {
  const { t } = useTranslation();
  const n = notice(s);
  if (!n) return null;
  const subtitle =
    s.state === "error" ? shortenMessage(n.subtitle, t("island.errorFallback")) : n.subtitleIsText ? n.subtitle : t(n.subtitle);

  return (
    <div className={`island-notice${n.variant ? ` ${n.variant}` : ""}`}>
      <span className={`notice-icon${n.mutedIcon ? " muted" : ""}`} />
      <div className="notice-copy">
        <div className="notice-title">{t(n.titleKey)}</div>
        <div className="notice-subtitle">{subtitle}</div>
      </div>
    </div>
  );
}
