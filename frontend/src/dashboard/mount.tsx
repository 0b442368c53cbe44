// The dashboard app, loaded once the first frame is on screen.
import "../i18n";
import { createRoot } from "react-dom/client";
import { HashRouter } from "react-router-dom";
import { DashboardApp } from "./DashboardApp";

createRoot(document.getElementById("root")!).render(
  <HashRouter>
    <DashboardApp />
  </HashRouter>,
);
