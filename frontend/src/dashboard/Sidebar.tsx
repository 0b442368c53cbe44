import { useTranslation } from "react-i18next";
import { Link, useLocation } from "react-router-dom";
import { useAuthContext } from "./contexts/AuthContext";
import { LogoGlyph, NavIcon } from "./icons";
import { isNavActive, NAV_ENTRIES } from "./nav";
import { avatarInitial, sidebarName } from "./user";

export const VERSION = "0.1.0";

export function Sidebar() {
  const { t } = useTranslation();
  const { pathname } = useLocation();
  const { user } = useAuthContext();
  return (
    <aside className="sidebar">
      <div className="sidebar-logo" data-marlune-drag-region>
        <div className="logo-icon">
          <LogoGlyph />
        </div>
        <span className="logo-text">Marlune</span>
      </div>
      <nav className="sidebar-nav">
        {NAV_ENTRIES.map((e) => (
          <Link key={e.path} to={e.path} className={isNavActive(e.path, pathname) ? "nav-item active" : "nav-item"}>
            <span className="nav-icon">
              <NavIcon name={e.icon} />
            </span>
            <span className="nav-label">{t(e.label)}</span>
          </Link>
        ))}
      </nav>
      <div className="sidebar-footer">
        {user && (
          <div className="sidebar-user">
            <div className="user-avatar">{user.avatar_url ? <img src={user.avatar_url} alt="" /> : avatarInitial(user)}</div>
            <div className="user-details">
              <div className="user-name">{sidebarName(user)}</div>
            </div>
          </div>
        )}
        <div className="version-tag">v{VERSION}</div>
      </div>
    </aside>
  );
}
