// The first-run guide: microphone and trigger-key checks, then the try-it demos. While it is
// shown the native side runs in onboarding mode, so a dictation may start with the dashboard
// in front and command results are shown instead of pasted.
import { useCallback, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Navigate, useNavigate } from "react-router-dom";
import { invoke } from "../../../bridge";
import { useWhileShown } from "../../../shared/visibility";
import { useAuthContext } from "../../contexts/AuthContext";
import { CommandDemoStep, PolishDemoStep, ReadyStep, TranslationDemoStep } from "./DemoSteps";
import { HotkeyTestStep, MicTestStep } from "./SetupSteps";
import type { StepProps } from "./StepLayout";

const STEPS: Array<(p: StepProps) => ReactNode> = [MicTestStep, HotkeyTestStep, PolishDemoStep, CommandDemoStep, TranslationDemoStep, ReadyStep];
const LAST_STEP = STEPS.length - 1;
const PHASES = ["onboarding.progress.register", "onboarding.progress.setup", "onboarding.progress.tryIt"];

/** The phase the progress bar marks: setup for the first two steps, then trying it out. */
export const phaseOf = (step: number): number => (step < 2 ? 1 : 2);

export function OnboardingProgress({ currentPhase }: { currentPhase: number }) {
  const { t } = useTranslation();
  return (
    <div className="onboarding-progress" data-marlune-drag-region>
      {PHASES.map((key, i) => (
        <div className="onboarding-progress-item" key={key}>
          {i > 0 && <span className="onboarding-progress-chevron">&gt;</span>}
          <span className={`onboarding-progress-label${i < currentPhase ? " completed" : ""}${i === currentPhase ? " active" : ""}`}>{t(key)}</span>
        </div>
      ))}
    </div>
  );
}

export function OnboardingPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { isLoggedIn, isLoading, onboardingCompleted, completeOnboarding } = useAuthContext();
  const [step, setStep] = useState(0);
  const finishing = useRef(false);

  // A closed (hidden) dashboard hands the desktop back: results are pasted and the activation
  // policy holds again, until the guide is shown again.
  useWhileShown((again) => {
    if (again) console.log("[onboarding] dashboard shown again, setting onboarding_active=true");
    else console.log("[onboarding] OnboardingPage mounted, setting onboarding_active=true");
    invoke("set_onboarding_active", { active: true }).catch(() => {});
    return (hidden) => {
      if (hidden) console.log("[onboarding] dashboard hidden, setting onboarding_active=false");
      else console.log("[onboarding] OnboardingPage unmounting, setting onboarding_active=false");
      invoke("set_onboarding_active", { active: false }).catch(() => {});
    };
  });

  const go = (to: number) => {
    console.log("[onboarding] step", step, "->", to);
    setStep(to);
  };
  const onNext = () => {
    if (step < LAST_STEP) go(step + 1);
  };
  const onBack = () => {
    if (step > 0) go(step - 1);
  };
  const onFinish = useCallback(async () => {
    // A second press while the first is still being recorded does nothing.
    if (finishing.current) return;
    finishing.current = true;
    console.log("[onboarding] finishing onboarding");
    try {
      await completeOnboarding();
      navigate("/", { replace: true });
    } catch (e) {
      console.error("[onboarding] completing onboarding failed:", e);
    } finally {
      finishing.current = false;
    }
  }, [completeOnboarding, navigate]);

  if (isLoading || onboardingCompleted === null) return <div className="onboarding onboarding-loading">{t("onboarding.loading")}</div>;
  if (!isLoggedIn) return <Navigate to="/login" replace />;
  if (onboardingCompleted) return <Navigate to="/" replace />;

  const Step = STEPS[step];
  return (
    <div className="onboarding">
      <OnboardingProgress currentPhase={phaseOf(step)} />
      <div className="onboarding-content" key={step}>
        <Step onNext={onNext} onBack={step > 0 ? onBack : undefined} onFinish={onFinish} />
      </div>
    </div>
  );
}
