// The sign-in page rendered at build time, as the app's first render draws it for a signed-out
// user, so the page can show it as soon as the start-up checks answer, before the app's scripts
// have loaded; the app then takes it over in place (hydration), and its fade-in plays on.
import { renderToString } from "react-dom/server";
import { MemoryRouter } from "react-router-dom";
import i18n from "../i18n";
import type { Language } from "../i18n/language";
import { DashboardApp } from "./DashboardApp";
import { presetStartupChecks } from "./startupChecks";

export function renderSignInPage(language: Language): string {
  presetStartupChecks({ user: null, failed: false }, false);
  void i18n.changeLanguage(language);
  const html = renderToString(
    <MemoryRouter initialEntries={["/login"]}>
      <DashboardApp />
    </MemoryRouter>,
  );
  // React puts a preload of the page's image first; the app's own render has none.
  return html.replace(/^(<link [^>]*>)+/, "");
}
