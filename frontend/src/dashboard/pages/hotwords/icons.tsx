import type { ReactNode } from "react";

function Line({ size, children, className }: { size: number; children: ReactNode; className?: string }) {
  return (
    <svg className={className} width={size} height={size} viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      {children}
    </svg>
  );
}

export const ChevronLeft = () => (
  <Line size={16}>
    <path d="M10 3.5 5.5 8l4.5 4.5" />
  </Line>
);

export const CheckMark = () => (
  <Line size={16}>
    <path d="m3.5 8.3 3 3 6-6.6" />
  </Line>
);

export const AlertCircle = ({ size = 16 }: { size?: number }) => (
  <Line size={size}>
    <circle cx="8" cy="8" r="6.2" />
    <path d="M8 4.9v3.6M8 11h.01" />
  </Line>
);

export const Plus = () => (
  <Line size={14}>
    <path d="M8 3v10M3 8h10" />
  </Line>
);

export const ListGlyph = () => (
  <Line size={40} className="hotwords-empty-icon">
    <path d="M5.5 4h8M5.5 8h8M5.5 12h8M2.5 4h.01M2.5 8h.01M2.5 12h.01" />
  </Line>
);

export const Pencil = () => (
  <Line size={14}>
    <path d="M10.8 2.7a1.6 1.6 0 0 1 2.3 2.3L5.6 12.5l-3 .8.8-3Z" />
    <path d="m9.6 3.9 2.3 2.3" />
  </Line>
);

export const WasteBin = () => (
  <Line size={14}>
    <path d="M2.5 4.2h11M6.3 4.2V2.8h3.4v1.4M4 4.2l.7 9h6.6l.7-9M6.7 6.8v4M9.3 6.8v4" />
  </Line>
);
