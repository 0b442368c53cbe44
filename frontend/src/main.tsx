import "./styles/tokens.css";
import "./styles/frame.css";
import "./styles/components.css";
import "./styles/login.css";
import "./styles/account.css";
import "./styles/hotwords.css";
import "./styles/feedback.css";
import "./styles/onboarding.css";
import "./styles/home.css";
import "./styles/history.css";
import "./styles/settings.css";
import signInPage from "virtual:sign-in-page";
import { paintLoadingFrame } from "./dashboard/loadingFrame";
import { firstView, startupChecks } from "./dashboard/startupChecks";
import { pageLanguage } from "./i18n/language";

const root = document.getElementById("root")!;

// A signed-out start goes to the sign-in page once both checks have answered, as the app's guard
// would send it, without waiting for the app: it arrives later and takes the page over.
const checks = startupChecks();
const answered = Promise.all([checks.user, checks.onboardingCompleted]);
// The loading screen only when the answers are slow to come: drawing it holds this thread, and
// the answers with it, and the sign-in page would replace it at once.
let framed = false;
const frame = () => {
  if (framed || firstView.signInShown || firstView.appMounted) return;
  framed = true;
  paintLoadingFrame(root);
};
const slowAnswers = setTimeout(frame, 50);
void answered.then(([{ user }]) => {
  clearTimeout(slowAnswers);
  const path = location.hash.replace(/^#/, "") || "/";
  if (user || !signInPage || firstView.appMounted || (path !== "/" && path !== "/login")) return frame();
  history.replaceState(history.state, "", "#/login");
  root.innerHTML = signInPage[pageLanguage()];
  firstView.signInShown = true;
  // Its buttons and links do nothing of their own until the app has taken the page over, which
  // then presses the last one pressed again.
  const onPress = (e: Event) => {
    if (firstView.appMounted) return root.removeEventListener("click", onPress, true);
    const pressed = e.target instanceof Element ? e.target.closest<HTMLElement>("button, a") : null;
    if (!pressed) return;
    e.preventDefault();
    firstView.pressed = pressed;
  };
  root.addEventListener("click", onPress, true);
});

// The app's code runs once the checks have answered and their view has been painted: running it
// holds this thread, and the answers with it, for longer than they take to come. Answers that
// are slow (the program still starting), or a page that gets no frames (its window hidden),
// hold it back no longer than this.
let started = false;
const start = () => {
  if (started) return;
  started = true;
  import("./dashboard/mount").catch((e) => console.error("the dashboard did not load:", e));
};
void answered.then(() => requestAnimationFrame(start));
setTimeout(start, 150);
