// The two setup steps of the first-run guide: the microphone meter with its device choice, and
// the trigger-key test with its keyboard picture.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke } from "../../../bridge";
import { RichText } from "../../../i18n/richText";
import { useWhileShown } from "../../../shared/visibility";
import { IS_MAC } from "../../../shared/platform";
import { readSettings, RECORDABLE_KEYS, saveSettingsWith } from "../../../shared/settings";
import type { AudioDeviceInfo } from "../../../shared/types";
import { guideKeyLabel } from "../../../shared/keys";
import { bottomRow, LETTER_ROWS } from "./keys";
import { easeBars, restingBars } from "./meter";
import { OnboardingStepLayout, type StepProps } from "./StepLayout";

/**
 * Asks for the input level once per displayed frame while mounted. At most one request is out
 * at a time: a capture thread that is slow to answer would otherwise collect a queue of them.
 */
function useMicLevelBars(): number[] {
  const [bars, setBars] = useState(restingBars);
  useEffect(() => {
    let mounted = true;
    let asking = false;
    let frame = 0;
    const tick = () => {
      if (!mounted) return;
      if (!asking) {
        asking = true;
        invoke<number>("get_audio_rms")
          .then(
            (rms) => {
              if (mounted && typeof rms === "number" && Number.isFinite(rms)) setBars((h) => easeBars(h, Math.max(0, rms)));
            },
            () => {},
          )
          .finally(() => (asking = false));
      }
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => {
      mounted = false;
      cancelAnimationFrame(frame);
    };
  }, []);
  return bars;
}

/** The two answers of a setup step: "no, change it" and "yes, continue". */
function SetupButtons(props: { secondary: string; onSecondary(): void; onNext(): void }) {
  const { t } = useTranslation();
  return (
    <div className="onboarding-btn-row">
      <button type="button" className="onboarding-btn-secondary" onClick={props.onSecondary}>
        {props.secondary}
      </button>
      <button type="button" className="onboarding-btn-primary" onClick={props.onNext}>
        {t("onboarding.yesContinue")}
      </button>
    </div>
  );
}

export function MicTestStep({ onNext, onBack }: StepProps) {
  const { t } = useTranslation();
  const bars = useMicLevelBars();
  const [devices, setDevices] = useState<AudioDeviceInfo[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [selectorShown, setSelectorShown] = useState(false);

  useEffect(() => {
    console.log("[onboarding] MicTestStep mounted");
    let live = true;
    invoke<AudioDeviceInfo[]>("list_audio_devices").then(
      (list) => {
        if (!live) return;
        console.log("[onboarding] MicTestStep devices:", list.length);
        setDevices(list);
        setSelected(list.find((d) => d.is_default)?.name ?? null);
      },
      (e) => console.error("[onboarding] MicTestStep list_audio_devices error:", e),
    );
    return () => {
      live = false;
    };
  }, []);

  const choose = (name: string) => {
    console.log("[onboarding] MicTestStep: switching to device:", name);
    setSelected(name);
    saveSettingsWith((s) => ({ ...s, selected_microphone: name })).catch(() => {});
  };

  const left = (
    <>
      <h1 className="onboarding-step-title">{t("onboarding.mic.title")}</h1>
      <p className="onboarding-step-desc">{t("onboarding.mic.desc")}</p>
      <p className="onboarding-step-prompt">{t("onboarding.mic.prompt")}</p>
      {selectorShown && (
        <div className="onboarding-device-selector">
          <select className="onboarding-device-select" value={selected ?? ""} onChange={(e) => choose(e.target.value)}>
            {/* Shows no device until the user picks one when none is the default. */}
            {selected === null && <option value="" disabled hidden />}
            {devices.map((d) => (
              <option key={d.name} value={d.name}>
                {d.is_default ? `${d.name} (${t("onboarding.mic.default")})` : d.name}
              </option>
            ))}
          </select>
        </div>
      )}
      <SetupButtons secondary={t("onboarding.mic.switchMic")} onSecondary={() => setSelectorShown((v) => !v)} onNext={onNext} />
    </>
  );
  const right = (
    <div className="onboarding-audio-bars">
      {bars.map((h, i) => (
        <div key={i} className="onboarding-audio-bar" style={{ height: `${h}px` }} />
      ))}
    </div>
  );
  return <OnboardingStepLayout onBack={onBack} leftContent={left} rightContent={right} />;
}

function ClockIcon() {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.4" strokeLinecap="round" aria-hidden="true">
      <circle cx="8" cy="8" r="6" />
      <path d="M8 4.8V8l2 1.3" />
    </svg>
  );
}

export function Keyboard({ trigger, pressed }: { trigger: string; pressed: boolean }) {
  return (
    <div className="onboarding-keyboard">
      {LETTER_ROWS.map((row, i) => (
        <div className="onboarding-keyboard-row" key={i}>
          {row.map((k) => (
            <div className="onboarding-key" key={k}>
              {k}
            </div>
          ))}
        </div>
      ))}
      <div className="onboarding-keyboard-row">
        {bottomRow(trigger, IS_MAC, pressed).map((tile, i) => (
          <div className={tile.className} key={i}>
            {tile.label}
          </div>
        ))}
      </div>
    </div>
  );
}

export function HotkeyTestStep({ onNext, onBack }: StepProps) {
  const { t } = useTranslation();
  const [trigger, setTrigger] = useState("AltRight");
  const [pressed, setPressed] = useState(false);
  const [listening, setListening] = useState(false);
  // Once the user has picked a key, a late answer of the first read must not undo the pick.
  const picked = useRef(false);

  // Suppressed only while the step can be seen: a dashboard closed on this step must not leave
  // the trigger key dead everywhere else.
  useWhileShown((again) => {
    console.log(again ? "[onboarding] HotkeyTestStep shown again, suppressing hotkey" : "[onboarding] HotkeyTestStep mounted, suppressing hotkey");
    invoke("set_hotkey_suppressed", { suppressed: true }).catch(() => {});
    return (hidden) => {
      console.log(hidden ? "[onboarding] HotkeyTestStep hidden, restoring hotkey" : "[onboarding] HotkeyTestStep unmounting, restoring hotkey");
      invoke("set_hotkey_suppressed", { suppressed: false }).catch(() => {});
    };
  });

  useEffect(() => {
    readSettings().then(
      (s) => {
        console.log("[onboarding] HotkeyTestStep: trigger =", s.hotkey_trigger);
        if (!picked.current) setTrigger(s.hotkey_trigger);
      },
      (e) => console.log("[onboarding] HotkeyTestStep get_settings error:", e),
    );
  }, []);

  useEffect(() => {
    const down = (e: KeyboardEvent) => {
      e.preventDefault();
      if (listening) {
        if (!RECORDABLE_KEYS.includes(e.code)) return;
        const before = trigger;
        const code = e.code;
        picked.current = true;
        setTrigger(code);
        setListening(false);
        // A key the settings refused is not left on screen as if it were the trigger.
        saveSettingsWith((s) => ({ ...s, hotkey_trigger: code })).catch((err) => {
          console.warn("[onboarding] HotkeyTestStep save_settings error:", err);
          setTrigger((now) => (now === code ? before : now));
        });
      } else if (e.code === trigger) {
        setPressed(true);
      }
    };
    const up = (e: KeyboardEvent) => {
      if (e.code === trigger) setPressed(false);
    };
    window.addEventListener("keydown", down);
    window.addEventListener("keyup", up);
    return () => {
      window.removeEventListener("keydown", down);
      window.removeEventListener("keyup", up);
    };
  }, [trigger, listening]);

  const left = (
    <>
      <h1 className="onboarding-step-title">{t("onboarding.hotkey.title")}</h1>
      <p className="onboarding-step-desc">
        <RichText
          i18nKey="onboarding.hotkey.desc"
          values={{ key: guideKeyLabel(trigger, IS_MAC) }}
          components={{ kbd: (c) => <span className="onboarding-kbd">{c}</span> }}
        />
      </p>
      <p className="onboarding-step-prompt">{t("onboarding.hotkey.prompt")}</p>
      {listening && (
        <div className="onboarding-instruction">
          <ClockIcon />
          <span>{t("onboarding.hotkey.listening")}</span>
        </div>
      )}
      <SetupButtons secondary={listening ? t("onboarding.hotkey.cancel") : t("onboarding.hotkey.switchKey")} onSecondary={() => setListening((v) => !v)} onNext={onNext} />
    </>
  );
  return <OnboardingStepLayout onBack={onBack} leftContent={left} rightContent={<Keyboard trigger={trigger} pressed={pressed} />} />;
}
