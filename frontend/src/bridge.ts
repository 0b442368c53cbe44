// The page side of the native bridge: the one module every page imports to call native
// commands, hear native events and act on its own window.
//
// The shell injects a low-level object, `window.__MARLUNE_INTERNALS__`, into the top frame of
// every page of the embedded origin before any page script runs. Nested frames get none, and a
// message posted to the shell's message handler other than through this object is refused: the
// object adds a secret of the launch that no other frame knows. Its contract:
//   label                          the calling window's label ("dashboard", "island")
//   invoke(command, args)          a program command; resolves with its JSON result, rejects
//                                  with its failure (a message string)
//   call(family, operation, args)  a shell operation ("event" listen/listening/unlisten, "window"
//                                  set_size/start_dragging/..., "opener" open_url); refused
//                                  operations reject with the shell's refusal text
//   registerCallback(fn) -> id     a numbered callback that native deliveries reach
//   unregisterCallback(id)
//   deliver(text)                  called by the shell only: text is the JSON of
//                                  {event, payload, ids}; each id gets {event, id, payload}
// Events emitted to every window reach every listener of their name; events about one window
// (such as "window://moved") reach listeners with the target "Any" and those naming that label;
// "window://drag-ended" follows a start_dragging once the pointer's primary button is up.
// Both windows' events wait in the shell until their page says it listens ("event"
// "listening"), so what happens while a page is still loading (the island's first show, the
// dashboard's start-up restore) still reaches it.
// Elements carrying the attribute `data-marlune-drag-region` move their window when dragged.

export type Target = string | { kind: "Any" } | { kind: "AnyLabel"; label: string } | { kind: "Window"; label: string };

export interface Delivery<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type EventCallback<T = unknown> = (delivery: Delivery<T>) => void;
export type UnlistenFn = () => void;

export interface Internals {
  readonly label: string;
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  call(family: string, operation: string, args: Record<string, unknown>): Promise<unknown>;
  registerCallback(fn: (delivery: Delivery) => void): number;
  unregisterCallback(id: number): void;
  deliver(text: string): void;
}

export interface PhysicalPosition {
  x: number;
  y: number;
}

declare global {
  interface Window {
    __MARLUNE_INTERNALS__?: Internals;
  }
}

/** The event the shell sends to a window's own listeners after the window has moved. */
export const WINDOW_MOVED = "window://moved";
/** The event the shell sends to a window's own listeners when a drag it started has ended. */
export const WINDOW_DRAG_ENDED = "window://drag-ended";

function internals(): Internals {
  const i = window.__MARLUNE_INTERNALS__;
  if (!i) throw new Error("the native bridge is not available in this page");
  return i;
}

function wireTarget(target: Target | undefined): { kind: string; label?: string } {
  if (target === undefined) return { kind: "Any" };
  if (typeof target === "string") return { kind: "AnyLabel", label: target };
  return target;
}

/** Calls a native command with one object of named arguments (camelCase keys). */
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return internals().invoke(command, args) as Promise<T>;
}

/** Subscribes to a native event; resolves with the function that ends the subscription. */
export async function listen<T = unknown>(
  event: string,
  handler: EventCallback<T>,
  options: { target?: Target } = {},
): Promise<UnlistenFn> {
  const bridge = internals();
  const id = bridge.registerCallback(handler as EventCallback);
  try {
    await bridge.call("event", "listen", { event, target: wireTarget(options.target), handler: id });
  } catch (e) {
    bridge.unregisterCallback(id);
    throw e;
  }
  return () => {
    bridge.unregisterCallback(id);
    bridge.call("event", "unlisten", { event, eventId: id }).catch(() => {});
  };
}

/**
 * Tells the shell that the page's listeners are in place: events held for a window whose
 * events wait for its page follow now, in the order they were emitted.
 */
export function announceListening(): Promise<void> {
  return internals().call("event", "listening", {}) as Promise<void>;
}

/** Like listen, for the first delivery only. */
export async function once<T = unknown>(event: string, handler: EventCallback<T>, options: { target?: Target } = {}): Promise<UnlistenFn> {
  let unlisten: UnlistenFn | undefined;
  let done = false;
  unlisten = await listen<T>(
    event,
    (d) => {
      if (done) return;
      done = true;
      unlisten?.();
      handler(d);
    },
    options,
  );
  // A delivery that came before the shell's answer found no unlisten to call.
  if (done) unlisten();
  return unlisten;
}

/** Emits an event from the page to the native side. */
export function emit(event: string, payload?: unknown): Promise<void> {
  return internals().call("event", "emit", { event, payload: payload ?? null }) as Promise<void>;
}

/** The label of the window this page is shown in. */
export function currentWindowLabel(): string {
  return internals().label;
}

/** Operations of the page's own window. */
export const currentWindow = {
  get label(): string {
    return currentWindowLabel();
  },
  /** Resizes the window to a logical size. */
  setSize(width: number, height: number): Promise<void> {
    return internals().call("window", "set_size", { width, height }) as Promise<void>;
  },
  /** Starts a native move of the window; call while the primary button is down. */
  startDragging(): Promise<void> {
    return internals().call("window", "start_dragging", {}) as Promise<void>;
  },
  outerPosition(): Promise<PhysicalPosition> {
    return internals().call("window", "outer_position", {}) as Promise<PhysicalPosition>;
  },
  /** Hears each move of this window, with its new outer position in physical pixels. */
  onMoved(handler: (position: PhysicalPosition) => void): Promise<UnlistenFn> {
    const label = currentWindowLabel();
    return listen<PhysicalPosition>(WINDOW_MOVED, (d) => handler(d.payload), { target: { kind: "Window", label } });
  },
  /** Hears the end of each drag started by startDragging (the primary button released). */
  onDragEnded(handler: () => void): Promise<UnlistenFn> {
    const label = currentWindowLabel();
    return listen(WINDOW_DRAG_ENDED, () => handler(), { target: { kind: "Window", label } });
  },
};

/** Opens an address (http, https, mailto, tel) in the default browser. */
export function openUrl(url: string): Promise<void> {
  return internals().call("opener", "open_url", { url }) as Promise<void>;
}
