import "./island.css";
import "./i18n";
import { createRoot } from "react-dom/client";
import { DynamicIsland } from "./island/DynamicIsland";

// The window is hidden between dictations; nothing animates for nobody.
const followVisibility = () => document.documentElement.classList.toggle("page-hidden", document.hidden);
followVisibility();
document.addEventListener("visibilitychange", followVisibility);

createRoot(document.getElementById("root")!).render(<DynamicIsland />);
