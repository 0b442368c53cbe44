import { useEffect, useLayoutEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Outlet, useNavigate } from "react-router-dom";
import { useAuthContext } from "./contexts/AuthContext";
import { guardDecision } from "./guard";

export function LoadingScreen() {
  const { t } = useTranslation();
  return (
    <div className="guard-loading">
      <div className="guard-loading-text">{t("guard.loading")}</div>
      <div className="guard-loading-sub">{t("guard.verifying")}</div>
    </div>
  );
}

// Set once the app's first commit is done: the router hears of a navigation only from its own
// layout effect on, which runs after those of the routes inside it.
let appCommitted = false;
export function useMarkAppCommitted(): void {
  useEffect(() => {
    appCommitted = true;
  }, []);
}

// Navigate's redirect waits for a painted frame (an effect); this one comes before the paint, so
// the loading screen is not drawn once more before the page it sends to. In the app's first
// commit (the start-up checks had answered before it) it has to wait, as Navigate does.
function Redirect({ to }: { to: string }) {
  const navigate = useNavigate();
  const [first] = useState(() => !appCommitted);
  useLayoutEffect(() => {
    if (!first) void navigate(to, { replace: true });
  }, [first, navigate, to]);
  useEffect(() => {
    if (first) void navigate(to, { replace: true });
  }, [first, navigate, to]);
  return null;
}

export function Guard() {
  const auth = useAuthContext();
  switch (guardDecision(auth)) {
    case "loading":
      return <LoadingScreen />;
    case "login":
      return <Redirect to="/login" />;
    case "onboarding":
      return <Redirect to="/onboarding" />;
    case "page":
      return <Outlet />;
  }
}
