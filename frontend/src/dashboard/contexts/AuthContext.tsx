// The signed-in user and the onboarding flag, read once at page start and kept current by the
// account events and by window focus.
import { createContext, useCallback, useContext, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { announceListening, invoke } from "../../bridge";
import { subscribeAll } from "../../shared/events";
import type { UserInfo } from "../../shared/types";
import { startupChecks } from "../startupChecks";

/** After a sign-out, neither window focus nor the post-subscription check re-reads the user for this long. */
export const SIGN_OUT_QUIET_MS = 5000;

export interface AuthContextValue {
  user: UserInfo | null;
  isLoggedIn: boolean;
  isLoading: boolean;
  onboardingCompleted: boolean | null;
  startLogin(provider: string): Promise<void>;
  logout(): Promise<void>;
  completeOnboarding(): Promise<void>;
}

const AuthContext = createContext<AuthContextValue>({
  user: null,
  isLoggedIn: false,
  isLoading: true,
  onboardingCompleted: null,
  startLogin: async () => {},
  logout: async () => {},
  completeOnboarding: async () => {},
});

export const useAuthContext = () => useContext(AuthContext);

export function AuthProvider({ children }: { children: ReactNode }) {
  // What the page's start-up checks had answered when this mounted (a copy: more may come before
  // the effect runs); usually both, as the app loads after them.
  const [early] = useState(() => ({ ...startupChecks().settled }));
  const [user, setUserState] = useState<UserInfo | null>(early.user?.user ?? null);
  const [isLoading, setIsLoading] = useState(early.user === undefined);
  const [onboardingCompleted, setOnboardingCompleted] = useState<boolean | null>(early.onboardingCompleted ?? null);
  // The user as of the latest change, for handlers that outlive a render.
  const userRef = useRef<UserInfo | null>(user);
  const signedOut = useRef(false);
  const lastSignOut = useRef(0);

  const setUser = useCallback((u: UserInfo | null) => {
    userRef.current = u;
    setUserState(u);
  }, []);
  const recentlySignedOut = () => Date.now() - lastSignOut.current < SIGN_OUT_QUIET_MS;

  // Before the first paint rather than after it: the first view waits for these checks.
  useLayoutEffect(() => {
    const checks = startupChecks();
    if (early.user === undefined) {
      checks.user.then(({ user: u, failed }) => {
        if (failed) setUser(null);
        else if (u) setUser(u);
        setIsLoading(false);
      });
    }
    if (early.onboardingCompleted === undefined) checks.onboardingCompleted.then(setOnboardingCompleted);

    // The shell holds the dashboard's events until these have settled (the other providers'
    // subscriptions went out before them), so a restore finished during the page's start is heard.
    const announce = () => announceListening().catch((e) => console.warn("[auth-ctx] cannot announce its listeners:", e));
    const end = subscribeAll(
      [
        {
          event: "auth-restored",
          handler: () => {
            console.log("[auth-ctx] received auth-restored event, loggedOut=", signedOut.current);
            if (signedOut.current) return;
            invoke<UserInfo | null>("auth_get_current_user").then(
              (u) => {
                console.log("[auth-ctx] auth-restored: auth_get_current_user =", u);
                if (u) setUser(u);
              },
              () => {},
            );
          },
        },
        {
          event: "auth-user-ready",
          handler: (u: UserInfo) => {
            console.log("[auth-ctx] received auth-user-ready event, user:", u?.email, u?.id, "loggedOut=", signedOut.current);
            if (signedOut.current || !u) return;
            setUser(u);
            setIsLoading(false);
          },
          onReady: () => {
            // Picks up a sign-in that finished while the page was starting.
            if (recentlySignedOut()) {
              console.log("[auth-ctx] post-listen check skipped - recent logout detected");
              return;
            }
            invoke<UserInfo | null>("auth_get_current_user").then(
              (u) => {
                if (!u) return;
                console.log("[auth-ctx] post-listen check: found user", u.email);
                setUser(u);
                setIsLoading(false);
              },
              () => {},
            );
          },
        },
        {
          event: "hotword-sync-needed",
          handler: () => {
            console.log("[auth-ctx] hotword-sync-needed, syncing hotwords");
            invoke("sync_hotwords").catch((e) => console.warn("[hotword] sync failed", e));
          },
        },
      ],
      announce,
    );

    const onFocus = () => {
      console.log(
        "[auth-ctx] focus/visible event, visibilityState=",
        document.visibilityState,
        "hasUser=",
        userRef.current !== null,
        "loggedOut=",
        signedOut.current,
      );
      if (document.visibilityState !== "visible") return;
      if (recentlySignedOut()) {
        console.log("[auth-ctx] Skipping auto-restore - recent logout detected");
        return;
      }
      if (userRef.current || signedOut.current) return;
      console.log("[auth-ctx] no user, calling auth_get_current_user...");
      invoke<UserInfo | null>("auth_get_current_user").then(
        (u) => {
          console.log("[auth-ctx] focus: auth_get_current_user =", u?.email ?? null);
          if (u && !signedOut.current) setUser(u);
        },
        () => {},
      );
    };
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onFocus);
    return () => {
      end();
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onFocus);
    };
  }, [early, setUser]);

  const startLogin = useCallback(async (provider: string) => {
    signedOut.current = false;
    await invoke("auth_start_login", { provider });
  }, []);

  const logout = useCallback(async () => {
    signedOut.current = true;
    await invoke("auth_logout");
    lastSignOut.current = Date.now();
    setUser(null);
  }, [setUser]);

  const completeOnboarding = useCallback(async () => {
    await invoke("set_onboarding_completed", { completed: true });
    setOnboardingCompleted(true);
  }, []);

  const value = useMemo<AuthContextValue>(
    () => ({ user, isLoggedIn: user !== null, isLoading, onboardingCompleted, startLogin, logout, completeOnboarding }),
    [user, isLoading, onboardingCompleted, startLogin, logout, completeOnboarding],
  );
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}
