// The compact spectrum's arithmetic: smoothing, bar layout, mirrored heights and alpha.

export const BAR_WIDTH = 2.5;
export const BAR_GAP = 2;
export const BAR_STEP = BAR_WIDTH + BAR_GAP;
export const WAVE_HEIGHT = 18;
const MAX_BAR = 14;

/**
 * One frame of smoothing: each band moves a quarter of the way to its value times the level's
 * gain. A change in the number of bands starts again from zeros.
 */
export function smoothBands(previous: number[], spectrum: readonly number[], rms: number): number[] {
  const n = Math.max(spectrum.length, 1);
  const s = previous.length === n ? previous : new Array<number>(n).fill(0);
  const gain = 0.6 + (Number.isFinite(rms) ? rms : 0) * 4.5;
  return s.map((value, i) => {
    const band = Number(spectrum[i]);
    const target = (Number.isFinite(band) ? band : 0) * gain;
    return value + (target - value) * 0.25;
  });
}

export interface BarLayout {
  count: number;
  half: number;
  x0: number;
}

/** How many bars fit in `width` and where the first one starts, centred. */
export function barLayout(width: number): BarLayout {
  const count = Math.max(0, Math.floor(width / BAR_STEP));
  return { count, half: Math.floor(count / 2), x0: (width - count * BAR_STEP + BAR_GAP) / 2 };
}

/** The distance from the middle that bar `d` shows: the two middle bars 0, outwards from there. */
export function barDistance(d: number, half: number): number {
  return d < half ? half - 1 - d : d - half;
}

/** The height of the bar at distance `i`: low bands in the middle, high ones outside, tapered. */
export function barHeight(i: number, half: number, smoothed: readonly number[]): number {
  const n = smoothed.length;
  const t = i / Math.max(half, 1);
  const taper = 1 - t * t * 0.6;
  const p = t * (n - 1);
  const j = Math.floor(p);
  const k = Math.min(j + 1, n - 1);
  const f = p - j;
  const value = (smoothed[j] ?? 0) * (1 - f) + (smoothed[k] ?? 0) * f;
  return Math.max(2, value * MAX_BAR * taper);
}

/** The base alpha of a bar of height `h`. */
export function barAlpha(h: number): number {
  return 0.3 + (h / MAX_BAR) * 0.55;
}

function rgba(r: number, g: number, b: number, a: number): string {
  return `rgba(${r}, ${g}, ${b}, ${Math.min(1, a)})`;
}

/** Draws one frame of mirrored bars, vertically centred in `height`. */
export function drawBars(ctx: CanvasRenderingContext2D, width: number, height: number, smoothed: readonly number[]) {
  const { count, half, x0 } = barLayout(width);
  for (let d = 0; d < count; d++) {
    const h = barHeight(barDistance(d, half), half, smoothed);
    const x = x0 + d * BAR_STEP;
    const y = height / 2 - h / 2;
    const a = barAlpha(h);
    const gradient = ctx.createLinearGradient(0, y, 0, y + h);
    gradient.addColorStop(0, rgba(160, 180, 255, a));
    gradient.addColorStop(0.5, rgba(130, 160, 255, a * 1.1));
    gradient.addColorStop(1, rgba(100, 140, 255, a * 0.85));
    ctx.fillStyle = gradient;
    ctx.beginPath();
    ctx.roundRect(x, y, BAR_WIDTH, h, BAR_WIDTH / 2);
    ctx.fill();
  }
}
