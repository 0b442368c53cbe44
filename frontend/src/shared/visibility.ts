// Closing the dashboard only hides its window: its pages stay mounted. What a page holds on
// the native side only while the user looks at it goes by the page's visibility instead.
import { useEffect, useRef, useSyncExternalStore } from "react";

const onChange = (notify: () => void) => {
  document.addEventListener("visibilitychange", notify);
  return () => document.removeEventListener("visibilitychange", notify);
};
const isShown = () => document.visibilityState === "visible";

/** Whether the page's window is shown. */
export function usePageShown(): boolean {
  return useSyncExternalStore(onChange, isShown);
}

/**
 * Runs `start` whenever the page is shown while the caller is mounted, and the stop it returns
 * when the page is hidden or the caller unmounts. `start` learns whether it ran before (the
 * window was shown again); the stop learns whether the page was hidden (else it unmounts).
 */
export function useWhileShown(start: (again: boolean) => ((hidden: boolean) => void) | void): void {
  const shown = usePageShown();
  const latest = useRef(start);
  latest.current = start;
  const ran = useRef(false);
  useEffect(() => {
    if (!shown) return;
    const stop = latest.current(ran.current);
    ran.current = true;
    return stop ? () => stop(!isShown()) : undefined;
  }, [shown]);
}
