import { useEffect, useState, type ReactElement } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";
import { invoke } from "../../bridge";
import { RichText } from "../../i18n/richText";
import { useAuthContext } from "../contexts/AuthContext";

type Provider = "google" | "email";

function GoogleMark() {
  return (
    <svg className="login-btn-icon" viewBox="0 0 24 24" aria-hidden="true">
      <path fill="#4285F4" d="M22.56 12.25c0-.78-.07-1.53-.2-2.25H12v4.26h5.92a5.06 5.06 0 0 1-2.2 3.32v2.77h3.57c2.08-1.92 3.27-4.74 3.27-8.1Z" />
      <path fill="#34A853" d="M12 23c2.97 0 5.46-.98 7.28-2.66l-3.57-2.77c-.98.66-2.23 1.06-3.71 1.06-2.86 0-5.29-1.93-6.16-4.53H2.18v2.84A11 11 0 0 0 12 23Z" />
      <path fill="#FBBC05" d="M5.84 14.1A6.6 6.6 0 0 1 5.5 12c0-.73.13-1.44.34-2.1V7.06H2.18A11 11 0 0 0 1 12c0 1.78.43 3.45 1.18 4.94l3.66-2.84Z" />
      <path fill="#EA4335" d="M12 5.38c1.62 0 3.06.56 4.21 1.64l3.15-3.15A10.56 10.56 0 0 0 12 1 11 11 0 0 0 2.18 7.06l3.66 2.84C6.71 7.3 9.14 5.38 12 5.38Z" />
    </svg>
  );
}

function EnvelopeMark() {
  return (
    <svg className="login-btn-icon" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <rect x="2" y="4" width="20" height="16" rx="2" />
      <path d="m2 4 10 8 10-8" />
    </svg>
  );
}

export function LoginPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { isLoggedIn, startLogin } = useAuthContext();
  const [busyProvider, setBusyProvider] = useState<Provider | null>(null);

  useEffect(() => {
    invoke("track_analytics_event", { event: "login_view_opened", properties: { entry: "desktop_login_page" } }).catch(() => {});
  }, []);

  useEffect(() => {
    console.log("[login-page] isLoggedIn changed:", isLoggedIn);
    if (!isLoggedIn) return;
    console.log("[login-page] >>> navigating to /onboarding");
    navigate("/onboarding", { replace: true });
  }, [isLoggedIn, navigate]);

  const press = async (p: Provider) => {
    if (busyProvider) return;
    setBusyProvider(p);
    try {
      // On success the page keeps waiting until the sign-in comes back from the browser.
      await startLogin(p);
    } catch (e) {
      console.error("Failed to start login:", e);
      setBusyProvider(null);
    }
  };

  const button = (p: Provider, icon: ReactElement) => (
    <button type="button" className={`login-btn login-btn-${p}`} disabled={busyProvider !== null} onClick={() => press(p)}>
      {busyProvider === p ? <span className="login-spinner login-spinner-dark" /> : icon}
      <span>{t(`login.${p}`)}</span>
    </button>
  );

  return (
    <div className="login-page">
      <div className="login-card">
        <div className="login-header">
          <div className="login-logo">
            <img src="/app-icon.png" width={56} height={56} alt="Marlune" />
          </div>
          <h1 className="login-title">{t("login.title")}</h1>
          <p className="login-subtitle">{t("login.subtitle")}</p>
        </div>
        <div className="login-actions">
          {button("google", <GoogleMark />)}
          {button("email", <EnvelopeMark />)}
        </div>
        <p className="login-terms">
          <RichText i18nKey="login.terms" />
        </p>
        {busyProvider && <p className="login-footer">{t("login.waitingCallback")}</p>}
      </div>
    </div>
  );
}
