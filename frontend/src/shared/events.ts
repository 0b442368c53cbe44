import { useEffect, useRef } from "react";
import { listen, type Delivery } from "../bridge";

/**
 * Subscribes to a native event and returns the function that ends the subscription, usable at
 * once: an end requested before the shell confirmed the subscription takes effect when it does.
 * `onReady` runs once the subscription is in place. A failed subscription is logged, not retried.
 */
export function subscribe<T>(event: string, handler: (payload: T, delivery: Delivery<T>) => void, onReady?: () => void): () => void {
  let ended = false;
  let unlisten: (() => void) | undefined;
  listen<T>(event, (d) => {
    if (!ended) handler(d.payload, d);
  }).then(
    (fn) => {
      if (ended) return fn();
      unlisten = fn;
      onReady?.();
    },
    (e) => console.warn(`[events] listen ${event} failed:`, e),
  );
  return () => {
    ended = true;
    unlisten?.();
  };
}

/** Hears a native event while the calling component is mounted; the handler may change freely. */
export function useNativeEvent<T>(event: string, handler: (payload: T) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => subscribe<T>(event, (p) => latest.current(p)), [event]);
}
