// The two checks the first view waits for (who is signed in, whether the guide is done), sent
// once, as the page starts: the app's scripts take longer to load than the answers take to come,
// so the app's first render already knows which view to show.
import { invoke } from "../bridge";
import type { StatsSummary, UserInfo } from "../shared/types";

export interface UserCheck {
  user: UserInfo | null;
  failed: boolean;
}

export interface StartupChecks {
  user: Promise<UserCheck>;
  onboardingCompleted: Promise<boolean>;
  /** The answers that have come so far. */
  settled: { user?: UserCheck; onboardingCompleted?: boolean };
}

/** Whether onboarding counts as done: the stored flag, else any dictation already made (then stored). */
async function readOnboardingCompleted(): Promise<boolean> {
  try {
    if (await invoke<boolean>("get_onboarding_completed")) return true;
    const stats = await invoke<StatsSummary>("get_stats_summary");
    if (!(stats?.total_usage_count > 0)) return false;
    await invoke("set_onboarding_completed", { completed: true });
    return true;
  } catch {
    return false;
  }
}

let checks: StartupChecks | null = null;

/** The page's checks, sent by the first call. */
export function startupChecks(): StartupChecks {
  if (checks) return checks;
  const settled: StartupChecks["settled"] = {};
  const user = (async (): Promise<UserCheck> => {
    try {
      const u = await invoke<UserInfo | null>("auth_get_current_user");
      console.log("Auth check result:", u);
      return { user: u ?? null, failed: false };
    } catch (e) {
      console.error("Auth check failed:", e);
      return { user: null, failed: true };
    }
  })().then((c) => (settled.user = c));
  const onboardingCompleted = user.then(readOnboardingCompleted).then((done) => (settled.onboardingCompleted = done));
  checks = { user, onboardingCompleted, settled };
  return checks;
}

/** Answers given in advance, for a render made before any page runs (the prerendered sign-in card). */
export function presetStartupChecks(user: UserCheck, onboardingCompleted: boolean): void {
  checks = { user: Promise.resolve(user), onboardingCompleted: Promise.resolve(onboardingCompleted), settled: { user, onboardingCompleted } };
}

/**
 * Who drew the dashboard's first view: the page's entry (the prerendered sign-in page) or the
 * app; and the button or link pressed on the prerendered page before the app had taken it over.
 */
export const firstView: { signInShown: boolean; appMounted: boolean; pressed: HTMLElement | null } = {
  signInShown: false,
  appMounted: false,
  pressed: null,
};
