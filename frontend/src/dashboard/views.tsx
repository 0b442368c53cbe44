// The views of laterViews.ts, loaded once: as soon as one of them is to be shown, else after the
// first view has been painted and stands still. A view asked for before they are in shows the loading screen,
// which a plain state change then replaces (no suspense: React holds a revealed boundary back
// for its throttle, which left the first visit of a view empty for a moment).
import { useEffect, useState } from "react";
import { LoadingScreen } from "./Guard";

type Views = typeof import("./laterViews");
export type ViewName = keyof Views;

let loaded: Views | null = null;
let loading: Promise<Views> | null = null;

export function loadViews(): Promise<Views> {
  loading ??= import("./laterViews").then(
    (views) => (loaded = views),
    (e) => {
      // A later view asks again.
      loading = null;
      console.error("[dashboard] the views did not load:", e);
      throw e;
    },
  );
  return loading;
}

/** Once the frame being drawn now is on screen and what it set moving (the sign-in card's fade) has stopped. */
export function loadViewsAfterThisFrame(): void {
  requestAnimationFrame(() =>
    setTimeout(async () => {
      const ending = document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity);
      await Promise.allSettled(ending.map((a) => a.finished));
      loadViews().catch(() => {});
    }, 0),
  );
}

export function Later({ view }: { view: ViewName }) {
  const [views, setViews] = useState(loaded);
  useEffect(() => {
    if (views) return;
    let live = true;
    loadViews().then(
      (v) => live && setViews(v),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [views]);
  if (!views) return <LoadingScreen />;
  const View = views[view];
  return <View />;
}
