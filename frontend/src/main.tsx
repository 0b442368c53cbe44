import "./styles/tokens.css";
import "./styles/frame.css";
import "./styles/components.css";
import "./styles/login.css";
import "./styles/account.css";
import "./styles/hotwords.css";
import "./styles/feedback.css";
import "./styles/onboarding.css";
import "./styles/home.css";
import "./styles/history.css";
import "./styles/settings.css";
import "./i18n";
import { createRoot } from "react-dom/client";
import { HashRouter } from "react-router-dom";
import { DashboardApp } from "./dashboard/DashboardApp";

createRoot(document.getElementById("root")!).render(
  <HashRouter>
    <DashboardApp />
  </HashRouter>,
);
