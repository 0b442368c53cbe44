// What every step of the first-run guide shares: its callbacks and its two-column layout.
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";

export interface StepProps {
  onNext(): void;
  onBack?: () => void;
  onFinish(): void;
}

function ChevronLeft() {
  return (
    <svg width="14" height="14" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d="M10 3 5 8l5 5" />
    </svg>
  );
}

export function OnboardingStepLayout(props: { onBack?: () => void; leftContent: ReactNode; rightContent: ReactNode }) {
  const { t } = useTranslation();
  return (
    <div className="onboarding-step-layout">
      <div className="onboarding-step-left">
        {props.onBack && (
          <button type="button" className="onboarding-back-btn" onClick={props.onBack}>
            <ChevronLeft />
            {t("onboarding.back")}
          </button>
        )}
        <div className="onboarding-step-left-content">{props.leftContent}</div>
      </div>
      <div className="onboarding-step-right">
        <div className="onboarding-step-right-content">{props.rightContent}</div>
      </div>
    </div>
  );
}

