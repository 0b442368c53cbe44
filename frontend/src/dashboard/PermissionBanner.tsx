// The accessibility reminder above every page of the signed-in area. It asks the native side
// every 2 s for as long as it is mounted; this build answers is_macos false, so it stays hidden.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke } from "../bridge";

export const PERMISSION_POLL_MS = 2000;

interface PermissionState {
  accessibility: boolean;
  is_macos: boolean;
}

/** Shown only once an answer says the Mac permission is missing, and until dismissed. */
export function bannerVisible(state: PermissionState | null, dismissed: boolean): boolean {
  return state !== null && state.is_macos === true && state.accessibility === false && !dismissed;
}

function WarningMark() {
  return (
    <svg width="18" height="18" viewBox="0 0 18 18" fill="none" stroke="currentColor" aria-hidden="true">
      <circle cx="9" cy="9" r="7.5" strokeWidth="1.3" />
      <path d="M9 5.5v4" strokeWidth="1.5" strokeLinecap="round" />
      <circle cx="9" cy="12.25" r="0.85" fill="currentColor" stroke="none" />
    </svg>
  );
}

export function PermissionBanner() {
  const { t } = useTranslation();
  const [state, setState] = useState<PermissionState | null>(null);
  const [dismissed, setDismissed] = useState(false);

  useEffect(() => {
    let live = true;
    const check = () =>
      invoke<PermissionState>("check_permissions").then(
        (s) => {
          if (live && s && typeof s === "object") setState(s);
        },
        () => {},
      );
    check();
    const timer = setInterval(check, PERMISSION_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);

  if (!bannerVisible(state, dismissed)) return null;
  return (
    <div className="permission-banner">
      <div className="permission-banner-icon">
        <WarningMark />
      </div>
      <div className="permission-banner-content">
        <strong>{t("permission.title")}</strong>
        <span>{t("permission.desc")}</span>
      </div>
      <div className="permission-banner-actions">
        <button type="button" className="perm-btn perm-btn-primary" onClick={() => invoke("open_accessibility_settings").catch(() => {})}>
          {t("permission.openSettings")}
        </button>
        <button type="button" className="perm-btn-dismiss" title={t("permission.dismiss")} onClick={() => setDismissed(true)}>
          ✕
        </button>
      </div>
    </div>
  );
}
