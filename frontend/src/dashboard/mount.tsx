// The dashboard app, loaded once the first frame is on screen.
import "../i18n";
import { createRoot, hydrateRoot } from "react-dom/client";
import { HashRouter } from "react-router-dom";
import { DashboardApp } from "./DashboardApp";
import { firstView } from "./startupChecks";

const root = document.getElementById("root")!;
const app = (
  <HashRouter>
    <DashboardApp />
  </HashRouter>
);
firstView.appMounted = true;
if (firstView.signInShown) {
  // The sign-in page the entry drew is the app's own first render, so React adopts it as it is.
  hydrateRoot(root, app, {
    onRecoverableError: (e) => console.warn("[dashboard] the sign-in page was drawn anew:", e),
  });
  // React hydrates what a click lands on before it handles the click.
  const pressed = firstView.pressed;
  firstView.pressed = null;
  if (pressed?.isConnected) pressed.click();
} else {
  createRoot(root).render(app);
}
