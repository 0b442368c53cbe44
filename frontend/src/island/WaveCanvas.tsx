import { useEffect, useRef } from "react";
import { drawBars, smoothBands, WAVE_HEIGHT } from "./spectrum";

interface Props {
  spectrum: readonly number[];
  rms: number;
  compact?: boolean;
}

/** The live spectrum, redrawn every animation frame from the latest values. */
export function WaveCanvas({ spectrum, rms, compact = false }: Props) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const latest = useRef({ spectrum, rms });
  latest.current = { spectrum, rms };
  const smoothed = useRef<number[]>([]);

  useEffect(() => {
    let frame = 0;
    const draw = () => {
      const canvas = canvasRef.current;
      const parent = canvas?.parentElement;
      const ctx = canvas?.getContext("2d");
      if (!canvas || !parent || !ctx) return;
      const width = parent.getBoundingClientRect().width;
      const ratio = window.devicePixelRatio || 1;
      const pixelWidth = Math.round(width * ratio);
      const pixelHeight = Math.round(WAVE_HEIGHT * ratio);
      if (canvas.width !== pixelWidth || canvas.height !== pixelHeight) {
        canvas.width = pixelWidth;
        canvas.height = pixelHeight;
        canvas.style.width = `${width}px`;
        canvas.style.height = `${WAVE_HEIGHT}px`;
        ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      }
      ctx.clearRect(0, 0, width, WAVE_HEIGHT);
      smoothed.current = smoothBands(smoothed.current, latest.current.spectrum, latest.current.rms);
      drawBars(ctx, width, WAVE_HEIGHT, smoothed.current);
      frame = requestAnimationFrame(draw);
    };
    frame = requestAnimationFrame(draw);
    return () => cancelAnimationFrame(frame);
  }, [compact]);

  return <canvas ref={canvasRef} className="wave-canvas" />;
}
