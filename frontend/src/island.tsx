import "./island.css";
import "./i18n";
import { useEffect, useRef } from "react";
import { createRoot } from "react-dom/client";
import { currentWindow } from "./bridge";

// The island's placeholder view until the real page lands: it sizes its window to its content.
function IslandPlaceholder() {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const observer = new ResizeObserver(() => {
      const h = Math.ceil(ref.current?.getBoundingClientRect().height ?? 0) + 8;
      currentWindow.setSize(428, Math.min(Math.max(h, 44), 500)).catch((e) => console.warn("[island] resize failed:", e));
    });
    if (ref.current) observer.observe(ref.current);
    return () => observer.disconnect();
  }, []);
  return (
    <div ref={ref} className="island-capsule">
      Marlune
    </div>
  );
}

createRoot(document.getElementById("root")!).render(<IslandPlaceholder />);
