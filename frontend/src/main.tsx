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
import { paintLoadingFrame } from "./dashboard/loadingFrame";

paintLoadingFrame(document.getElementById("root")!);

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
