export type GuardDecision = "loading" | "login" | "onboarding" | "page";

/** What the guarded routes show: the sign-in test comes before the onboarding test. */
export function guardDecision(s: { isLoading: boolean; onboardingCompleted: boolean | null; isLoggedIn: boolean }): GuardDecision {
  if (s.isLoading || s.onboardingCompleted === null) return "loading";
  if (!s.isLoggedIn) return "login";
  if (!s.onboardingCompleted) return "onboarding";
  return "page";
}
