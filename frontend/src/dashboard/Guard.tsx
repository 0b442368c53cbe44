import { useTranslation } from "react-i18next";
import { Navigate, Outlet } from "react-router-dom";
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

export function Guard() {
  const auth = useAuthContext();
  switch (guardDecision(auth)) {
    case "loading":
      return <LoadingScreen />;
    case "login":
      return <Navigate to="/login" replace />;
    case "onboarding":
      return <Navigate to="/onboarding" replace />;
    case "page":
      return <Outlet />;
  }
}
