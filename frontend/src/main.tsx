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
paintLoadingFrame(root);

// A signed-out start goes to the sign-in page once both checks have answered, as the app's guard
// would send it, without waiting for the app: it arrives later and takes the page over.
const checks = startupChecks();
void Promise.all([checks.user, checks.onboardingCompleted]).then(([{ user }]) => {
  const path = location.hash.replace(/^#/, "") || "/";
  if (user || !signInPage || firstView.appMounted || (path !== "/" && path !== "/login")) return;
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

// The app's code runs after the loading frame has been painted. A page that gets no frames
// (its window hidden) starts it anyway.
let started = false;
const start = () => {
  if (started) return;
  started = true;
  import("./dashboard/mount").catch((e) => console.error("the dashboard did not load:", e));
};
requestAnimationFrame(start);
setTimeout(start, 100);
