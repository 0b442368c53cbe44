// The guard's loading screen drawn straight into the page, before the UI library and the app
// have loaded: WebKit paints nothing while a script runs, and the app's first run takes longer
// than the empty window should stay empty. The app's first render replaces it with the same
// screen (`LoadingScreen`), so nothing moves.
import guard from "../i18n/groups/guard";
import { pageLanguage, type Language } from "../i18n/language";

export function paintLoadingFrame(root: HTMLElement, language: Language = pageLanguage()): void {
  const texts = guard[language];
  const line = (className: string, text: string) => {
    const e = document.createElement("div");
    e.className = className;
    e.textContent = text;
    return e;
  };
  const screen = document.createElement("div");
  screen.className = "guard-loading";
  screen.append(line("guard-loading-text", texts.loading), line("guard-loading-sub", texts.verifying));
  // The app's outer box, which sizes and colours it.
  const frame = document.createElement("div");
  frame.className = "dashboard";
  frame.append(screen);
  root.replaceChildren(frame);
}
