import "./style.css";
import { currentWindowLabel, listen } from "./bridge";

// The dashboard's placeholder view until the real pages land.
const root = document.getElementById("root")!;
root.innerHTML = `<main class="dashboard"><h1 data-marlune-drag-region>Marlune</h1><p class="status"></p></main>`;
const status = root.querySelector(".status")!;
status.textContent = `window: ${currentWindowLabel()}`;
listen<string>("recording-started", () => {
  status.textContent = "recording";
}).catch((e) => console.warn("[dashboard] listen failed:", e));
