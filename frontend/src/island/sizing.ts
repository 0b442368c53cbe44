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
  private frame = 0;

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
   * is void. The content is measured again once this frame's events are in; WebKit's observer
   * would not report a size equal to the one it reported last.
   */
  refit(): void {
    this.last = 0;
    const el = this.el;
    if (!el) return;
    cancelAnimationFrame(this.frame);
    this.frame = requestAnimationFrame(() => {
      if (this.el === el) this.fit(el.getBoundingClientRect().height);
    });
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
      cancelAnimationFrame(this.frame);
      if (this.observer === observer) this.observer = this.el = undefined;
    };
  }
}
