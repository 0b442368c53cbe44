// The translation set-up, run once when the shared chunk loads, before any view renders.
// Texts live in one module per group ("login", "sidebar", ...), English and Chinese side by
// side; a text is addressed as "group.key".
import i18n from "i18next";
import { initReactI18next } from "react-i18next";
import account from "./groups/account";
import feedback from "./groups/feedback";
import guard from "./groups/guard";
import hotwords from "./groups/hotwords";
import history from "./groups/history";
import home from "./groups/home";
import island from "./groups/island";
import login from "./groups/login";
import onboarding from "./groups/onboarding";
import permission from "./groups/permission";
import settings from "./groups/settings";
import sidebar from "./groups/sidebar";
import { pageLanguage, type Language } from "./language";

export { chooseLanguage, type Language } from "./language";

type Table = { [key: string]: string | Table };
export const groups: Record<string, { en: Table; zh: Table }> = { login, onboarding, guard, permission, sidebar, home, history, settings, account, island, hotwords, feedback };

function table(language: Language): Table {
  return Object.fromEntries(Object.entries(groups).map(([name, g]) => [name, g[language]]));
}

i18n.use(initReactI18next).init({
  resources: { en: { translation: table("en") }, zh: { translation: table("zh") } },
  lng: pageLanguage(),
  fallbackLng: "en",
  initAsync: false,
  // React renders every text as text, so values need no HTML escaping.
  interpolation: { escapeValue: false },
  returnNull: false,
});

export default i18n;
