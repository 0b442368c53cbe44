import "./island.css";
import "./i18n";
import { createRoot } from "react-dom/client";
import { DynamicIsland } from "./island/DynamicIsland";

createRoot(document.getElementById("root")!).render(<DynamicIsland />);
