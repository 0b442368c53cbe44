// Fitting the island window's height to the island's content; the width never changes.

export const ISLAND_WINDOW_WIDTH = 428;

/** The window height for content of `content` pixels: 8 px of room, between 44 and 500. */
export function windowHeightFor(content: number): number {
  return Math.min(Math.max(Math.ceil(content) + 8, 44), 500);
}

export class WindowHeightFitter {
  private last = 0;
  private observer: ResizeObserver | undefined;
  private el: Element | undefined;

  constructor(private readonly resize: (width: number, height: number) => Promise<void>) {}

  /** One measurement of the content; the window is resized only when the height changes. */
  fit(content: number): void {
    if (!Number.isFinite(content)) return;
    const height = windowHeightFor(content);
    if (height === this.last) return;
    this.last = height;
    this.resize(ISLAND_WINDOW_WIDTH, height).catch(() => {
      // Ask again at the next measurement.
      if (this.last === height) this.last = 0;
    });
  }

  /**
   * The native side reset the window's size (it does at every show): the height asked before
   * is void. Observing anew makes the observer report the size the content settles on, even
   * when it equals the one it reported last.
   */
  refit(): void {
    this.last = 0;
    if (!this.observer || !this.el) return;
    this.observer.unobserve(this.el);
    this.observer.observe(this.el, { box: "border-box" });
  }

  /** Watches the border box of `el`; returns the function that stops watching. */
  observe(el: Element): () => void {
    const observer = new ResizeObserver((entries) => {
      for (const entry of entries) {
        const box = entry.borderBoxSize?.[0];
        this.fit(box ? box.blockSize : entry.target.getBoundingClientRect().height);
      }
    });
    observer.observe(el, { box: "border-box" });
    this.observer = observer;
    this.el = el;
    return () => {
      observer.disconnect();
      if (this.observer === observer) this.observer = this.el = undefined;
    };
  }
}
