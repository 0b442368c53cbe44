import { useEffect, useRef } from "react";
import { listen, type Delivery } from "../bridge";

/**
 * Subscribes to a native event and returns the function that ends the subscription, usable at
 * once: an end requested before the shell confirmed the subscription takes effect when it does.
 * `onSettled` runs once the shell has answered, with whether the subscription is in place. A
 * failed subscription is logged, not retried.
 */
export function subscribe<T>(
  event: string,
  handler: (payload: T, delivery: Delivery<T>) => void,
  onSettled?: (ok: boolean) => void,
): () => void {
  let ended = false;
  let unlisten: (() => void) | undefined;
  listen<T>(event, (d) => {
    if (!ended) handler(d.payload, d);
  }).then(
    (fn) => {
      if (ended) return fn();
      unlisten = fn;
      onSettled?.(true);
    },
    (e) => {
      console.warn(`[events] listen ${event} failed:`, e);
      if (!ended) onSettled?.(false);
    },
  );
  return () => {
    ended = true;
    unlisten?.();
  };
}

export interface Subscription {
  event: string;
  handler: (payload: never) => void;
  /** Runs once this subscription is in place. */
  onReady?: () => void;
}

/**
 * Subscribes to every event of the list; `onAllSettled` runs once each has settled, in place or
 * failed, so that one failure cannot keep a page from saying it listens.
 */
export function subscribeAll(list: readonly Subscription[], onAllSettled: () => void): () => void {
  let waiting = list.length;
  const settled = () => {
    if (--waiting === 0) onAllSettled();
  };
  const ends = list.map((s) =>
    subscribe<unknown>(
      s.event,
      (p) => (s.handler as (payload: unknown) => void)(p),
      (ok) => {
        if (ok) s.onReady?.();
        settled();
      },
    ),
  );
  if (list.length === 0) onAllSettled();
  return () => ends.forEach((end) => end());
}

/**
 * Hears a native event while the calling component is mounted; the handler may change freely.
 * An empty event name hears nothing.
 */
export function useNativeEvent<T>(event: string, handler: (payload: T) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => (event ? subscribe<T>(event, (p) => latest.current(p)) : undefined), [event]);
}
