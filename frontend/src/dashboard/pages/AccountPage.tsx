import { useState } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";
import { openExternal } from "../../shared/ExternalLink";
import { privacyUrl, termsUrl } from "../../shared/site";
import { useAuthContext } from "../contexts/AuthContext";
import { accountLines } from "../user";

export function AccountPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { user, logout } = useAuthContext();
  // A second press while the first sign-out runs would end the session (and open the site's
  // sign-out page) twice.
  const [signingOut, setSigningOut] = useState(false);
  if (!user) return null;
  const lines = accountLines(user);

  const signOut = async () => {
    setSigningOut(true);
    try {
      await logout();
    } catch (e) {
      console.error("[account] logout failed:", e);
    } finally {
      setSigningOut(false);
    }
    // The guard then sends the signed-out dashboard on to the sign-in page.
    navigate("/");
  };

  return (
    <div className="page-account">
      <section className="account-section account-user-section">
        <div className="account-user-row">
          <div className="account-avatar registered">
            <span className="account-avatar-icon">👤</span>
          </div>
          <div className="account-user-info">
            <div className="account-user-name">{lines.name}</div>
            {lines.email && <div className="account-user-email">{lines.email}</div>}
          </div>
          <button type="button" className="sign-out-btn" onClick={signOut} disabled={signingOut}>
            {t("account.logout")}
          </button>
        </div>
      </section>
      <div className="account-footer">
        <button type="button" className="account-footer-link" onClick={() => openExternal(termsUrl)}>
          {t("account.termsOfService")}
        </button>
        <span className="account-footer-sep">·</span>
        <button type="button" className="account-footer-link" onClick={() => openExternal(privacyUrl)}>
          {t("account.privacyPolicy")}
        </button>
      </div>
    </div>
  );
}
