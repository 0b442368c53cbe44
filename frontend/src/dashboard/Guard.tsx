import { useLayoutEffect } from "react";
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

// Navigate's redirect waits for a painted frame (an effect); this one comes before the paint, so
// the loading screen is not drawn once more before the page it sends to.
function Redirect({ to }: { to: string }) {
  const navigate = useNavigate();
  useLayoutEffect(() => {
    void navigate(to, { replace: true });
  }, [navigate, to]);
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
