import "./island.css";
import { currentWindow } from "./bridge";

// The island's placeholder view until the real pages land: it sizes its window to its content.
const root = document.getElementById("root")!;
root.innerHTML = `<div class="island-capsule">Marlune</div>`;
const observer = new ResizeObserver(() => {
  const height = Math.min(Math.max(Math.ceil(root.getBoundingClientRect().height) + 8, 44), 500);
  currentWindow.setSize(428, height).catch((e) => console.warn("[island] resize failed:", e));
});
observer.observe(root);
