// Moving the island: a press becomes a native window drag after 4 px, and the layout is
// captured once, 180 ms after the last move of a drag that has ended.

export const DRAG_THRESHOLD_PX = 4;
export const CAPTURE_DELAY_MS = 180;
export const SETTLE_MS = 250;

export interface DragWindow {
  /** Starts a native move of the window while the primary button is down. */
  startDragging(): Promise<void>;
  /** Stores the layout from where the window now is. */
  captureLayout(): Promise<unknown>;
}

export class IslandDrag {
  private token = 0;
  private lastToken = 0;
  private captureTimer: ReturnType<typeof setTimeout> | undefined;
  private captureDue = false;
  private held = false;
  // Whether the shell's notice of the button's release reaches the page.
  private releaseHeard = true;
  private endPress: (() => void) | undefined;
  private disposed = false;

  constructor(
    private readonly win: DragWindow,
    private readonly setDragging: (dragging: boolean) => void,
  ) {}

  /** A mouse press on the island's root element. */
  press(e: MouseEvent): void {
    if (e.button !== 0) return;
    if (e.target instanceof Element && e.target.closest(".interactive")) return;
    this.endPress?.();
    const x = e.clientX;
    const y = e.clientY;
    const move = (m: MouseEvent) => {
      if (Math.hypot(m.clientX - x, m.clientY - y) < DRAG_THRESHOLD_PX) return;
      cleanup();
      this.start();
    };
    const cleanup = () => {
      window.removeEventListener("mousemove", move, true);
      window.removeEventListener("mouseup", cleanup, true);
      if (this.endPress === cleanup) this.endPress = undefined;
    };
    window.addEventListener("mousemove", move, true);
    window.addEventListener("mouseup", cleanup, true);
    this.endPress = cleanup;
  }

  /** The shell's notice that the window moved. */
  moved(): void {
    if (this.token === 0) return;
    this.schedule(this.token);
  }

  /** The shell's notice that the native drag is over (the button was released). */
  ended(): void {
    this.held = false;
    if (this.captureDue) {
      this.captureDue = false;
      this.capture(this.token);
    }
  }

  /**
   * The release notice will never come: a drag then ends by the time rules alone, 180 ms after
   * its last move or 250 ms after the start request settled.
   */
  releaseUnheard(): void {
    this.releaseHeard = false;
    this.ended();
  }

  dispose(): void {
    this.disposed = true;
    clearTimeout(this.captureTimer);
    this.captureTimer = undefined;
    this.endPress?.();
  }

  private start(): void {
    const token = Math.max(Date.now(), this.lastToken + 1);
    this.lastToken = token;
    this.token = token;
    this.held = this.releaseHeard;
    this.captureDue = false;
    this.setDragging(true);
    this.win
      .startDragging()
      .catch((err) => {
        console.warn("Failed to drag island window:", err);
        if (this.token === token) this.token = 0;
        clearTimeout(this.captureTimer);
        this.captureTimer = undefined;
        this.captureDue = false;
        this.held = false;
        this.setDragging(false);
      })
      .finally(() => {
        setTimeout(() => {
          if (this.token === token && this.captureTimer === undefined && !this.captureDue) this.finish(token);
        }, SETTLE_MS);
      });
  }

  private schedule(token: number): void {
    clearTimeout(this.captureTimer);
    this.captureDue = false;
    this.captureTimer = setTimeout(() => this.due(token), CAPTURE_DELAY_MS);
  }

  private due(token: number): void {
    this.captureTimer = undefined;
    if (this.disposed || this.token !== token) return;
    // Still held: the user paused mid-drag; saving now would snap the window under the pointer.
    if (this.held) {
      this.captureDue = true;
      return;
    }
    this.capture(token);
  }

  private capture(token: number): void {
    if (this.disposed || this.token !== token || token === 0) return;
    this.win
      .captureLayout()
      .catch((err) => console.warn("Failed to persist island layout:", err))
      .finally(() => this.finish(token));
  }

  private finish(token: number): void {
    if (this.token !== token) return;
    this.token = 0;
    this.setDragging(false);
  }
}
