// The microphone meter of the first-run guide: 16 bars that follow the input level.

export const BAR_COUNT = 16;
export const BAR_MIN_PX = 4;
export const BAR_MAX_PX = 56;
const EASING = 0.35;

export const restingBars = (): number[] => Array.from({ length: BAR_COUNT }, () => BAR_MIN_PX);

/** Moves every bar a step towards a target drawn from the level, with its own random jitter. */
export function easeBars(heights: readonly number[], rms: number, random: () => number = Math.random): number[] {
  return heights.map((h) => {
    const target = Math.min(BAR_MAX_PX, Math.max(BAR_MIN_PX, rms * 400 + random() * rms * 120));
    return h + (target - h) * EASING;
  });
}
