// The try-it steps of the first-run guide. The user presses the real trigger key; the native
// dictation session runs as it does anywhere else and each demo shows what comes back. A demo
// that gets nothing shows a canned sample (at once on an error, else after 30 s), so the user
// can always go on.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke } from "../../../bridge";
import { RichText } from "../../../i18n/richText";
import { useNativeEvent } from "../../../shared/events";
import { guideKeyLabel } from "../../../shared/keys";
import { IS_MAC } from "../../../shared/platform";
import { readSettings } from "../../../shared/settings";
import { useWhileShown } from "../../../shared/visibility";
import { OnboardingStepLayout, type StepProps } from "./StepLayout";

/** How long a demo waits for a result before it shows its canned sample. */
export const DEMO_FALLBACK_MS = 30_000;

/** The instruction put before every spoken command while the translation demo is shown. */
export const TRANSLATION_INSTRUCTION = "翻译成英文";

interface DemoConfig {
  name: string;
  group: "polish" | "command" | "translation";
  hearsCommandResult: boolean;
  canned: string;
  icon: string;
  placeholder: "holdToSpeak" | "doubleTapToSpeak";
  keepLineBreaks: boolean;
  instruction?: string;
}

interface CommandResultPayload {
  result_text: string;
  raw_command: string;
  intent: string;
  target_type: string;
}

function InstructionIcon() {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round" aria-hidden="true">
      <path d="M3 6v4M6.3 3.5v9M9.7 5v6M13 7v2" />
    </svg>
  );
}

function DemoStep({ config, onNext, onBack }: StepProps & { config: DemoConfig }) {
  const { t } = useTranslation();
  const { name, group } = config;
  const [recording, setRecording] = useState(false);
  const [result, setResult] = useState<string | null>(null);
  const [done, setDone] = useState(false);
  const [trigger, setTrigger] = useState("AltRight");
  const configRef = useRef(config);

  useEffect(() => {
    console.log(`[onboarding] ${name} mounted`);
    let live = true;
    readSettings().then(
      (s) => {
        console.log(`[onboarding] ${name} triggerKey:`, s.hotkey_trigger);
        if (live) setTrigger(s.hotkey_trigger);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [name]);

  const log = (event: string, ...detail: unknown[]) => console.log(`[onboarding] ${name}: ${event}`, ...detail);
  useNativeEvent("recording-started", () => {
    log("recording-started");
    setRecording(true);
    setResult(null);
    setDone(false);
  });
  useNativeEvent("recording-cancelled", () => {
    log("recording-cancelled");
    setRecording(false);
  });
  useNativeEvent("processing-started", () => {
    log("processing-started");
    setRecording(false);
  });
  useNativeEvent<string>("polish-done", (text) => {
    const s = typeof text === "string" ? text : "";
    log("polish-done", s.slice(0, 50));
    setResult(s);
    setDone(true);
  });
  useNativeEvent<string>("recording-error", (message) => {
    log("recording-error", message);
    setRecording(false);
    setResult(configRef.current.canned);
    setDone(true);
  });
  // Only the command demos listen for command results.
  useNativeEvent<CommandResultPayload>(config.hearsCommandResult ? "command-result" : "", (p) => {
    const text = typeof p?.result_text === "string" ? p.result_text : "";
    log("command-result", text.slice(0, 50));
    if (!text) return;
    setResult(text);
    setDone(true);
  });

  // A command spoken into another window while the dashboard is closed is the user's own.
  useWhileShown(() => {
    const { instruction } = configRef.current;
    if (!instruction) return;
    invoke("set_onboarding_command_instruction", { instruction }).catch(() => {});
    return () => void invoke("set_onboarding_command_instruction", { instruction: "" }).catch(() => {});
  });

  // Runs from the mount and again from every change of `done`.
  useEffect(() => {
    if (done) return;
    const timer = setTimeout(() => {
      console.log(`[onboarding] ${name}: fallback timeout triggered`);
      // A recording that never ended would otherwise keep the sample behind the placeholder.
      setRecording(false);
      setResult(configRef.current.canned);
      setDone(true);
    }, DEMO_FALLBACK_MS);
    return () => clearTimeout(timer);
  }, [done, name]);

  const key = guideKeyLabel(trigger, IS_MAC);
  const placeholder = <span className="onboarding-chat-placeholder">{t(`onboarding.${group}.${config.placeholder}`, { key })}</span>;
  let body = placeholder;
  if (!recording && result !== null) body = config.keepLineBreaks ? <span style={{ whiteSpace: "pre-wrap" }}>{result}</span> : <>{result}</>;

  const left = (
    <>
      <div className="onboarding-step-title-row">
        <h1 className="onboarding-step-title">{t(`onboarding.${group}.title`)}</h1>
        <span className="onboarding-kbd">{key}</span>
        {config.placeholder === "doubleTapToSpeak" && (
          <>
            <span style={{ color: "var(--ob-text-tertiary)", fontSize: 18 }}>+</span>
            <span className="onboarding-kbd">{key}</span>
          </>
        )}
      </div>
      <p className="onboarding-step-desc">{t(`onboarding.${group}.desc`)}</p>
      <div className="onboarding-instruction">
        <InstructionIcon />
        <span>
          <RichText i18nKey={`onboarding.${group}.instruction`} values={{ key }} />
        </span>
      </div>
      <div className="onboarding-sample">{t(`onboarding.${group}.sample`)}</div>
      <div className="onboarding-btn-row">
        <button type="button" className="onboarding-btn-primary" disabled={!done} onClick={onNext}>
          {t("onboarding.continue")}
        </button>
      </div>
    </>
  );
  const right = (
    <div className="onboarding-chat-card">
      <div className="onboarding-chat-header">
        <div className="onboarding-chat-icon" style={{ background: "rgba(255, 159, 10, 0.15)" }}>
          {config.icon}
        </div>
        <div className="onboarding-chat-title">{t(`onboarding.${group}.chatTitle`)}</div>
        <div className="onboarding-chat-subtitle">{t(`onboarding.${group}.chatSubtitle`)}</div>
      </div>
      <div className="onboarding-chat-body">{body}</div>
    </div>
  );
  return <OnboardingStepLayout onBack={onBack} leftContent={left} rightContent={right} />;
}

const POLISH: DemoConfig = {
  name: "PolishDemoStep",
  group: "polish",
  hearsCommandResult: false,
  canned: "老板您好，今日身体不适，希望可以请假一天",
  icon: "✉️",
  placeholder: "holdToSpeak",
  keepLineBreaks: false,
};

const COMMAND: DemoConfig = {
  name: "CommandDemoStep",
  group: "command",
  hearsCommandResult: true,
  canned: ["1、椅子", "2、露营车", "3、桌子", "零食"].join("\n"),
  icon: "🏆",
  placeholder: "doubleTapToSpeak",
  keepLineBreaks: true,
};

const TRANSLATION: DemoConfig = {
  name: "TranslationDemoStep",
  group: "translation",
  hearsCommandResult: true,
  canned: "Let's sync up on this proposal again next Monday",
  icon: "🌐",
  placeholder: "doubleTapToSpeak",
  keepLineBreaks: false,
  instruction: TRANSLATION_INSTRUCTION,
};

export const PolishDemoStep = (p: StepProps) => <DemoStep {...p} config={POLISH} />;
export const CommandDemoStep = (p: StepProps) => <DemoStep {...p} config={COMMAND} />;
export const TranslationDemoStep = (p: StepProps) => <DemoStep {...p} config={TRANSLATION} />;

function CheckMark() {
  return (
    <svg width="28" height="28" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2.5" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d="m5 12.5 4.5 4.5L19 7.5" />
    </svg>
  );
}

const FEATURES = [
  ["✨", "Polish"],
  ["⭐", "Command"],
  ["🌐", "Translation"],
] as const;

export function ReadyStep({ onFinish }: StepProps) {
  const { t } = useTranslation();
  useEffect(() => console.log("[onboarding] ReadyStep mounted"), []);
  return (
    <div className="onboarding-ready">
      <div className="onboarding-ready-card">
        <div className="onboarding-ready-check">
          <CheckMark />
        </div>
        <div className="onboarding-ready-heading">{t("onboarding.ready.heading")}</div>
        <div className="onboarding-ready-desc">{t("onboarding.ready.desc")}</div>
        <div className="onboarding-ready-features">
          {FEATURES.map(([icon, f]) => (
            <div className="onboarding-ready-feature" key={f}>
              <div className="onboarding-ready-feature-icon">{icon}</div>
              <div className="onboarding-ready-feature-label">{t(`onboarding.ready.feature${f}Label`)}</div>
              <div className="onboarding-ready-feature-sub">{t(`onboarding.ready.feature${f}Sub`)}</div>
            </div>
          ))}
        </div>
      </div>
      <button type="button" className="onboarding-ready-btn" onClick={onFinish}>
        {t("onboarding.ready.startBtn")}
      </button>
    </div>
  );
}
