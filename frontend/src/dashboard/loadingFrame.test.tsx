// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { MemoryRouter } from "react-router-dom";
import { describe, expect, it } from "vitest";
import i18n from "../i18n";
import type { Language } from "../i18n/language";
import { DashboardApp } from "./DashboardApp";
import { paintLoadingFrame } from "./loadingFrame";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("the loading frame painted before the app loads", () => {
  it.each<Language>(["en", "zh"])("is what the app draws while its start-up checks are out (%s)", async (language) => {
    await i18n.changeLanguage(language);
    // A native side that never answers.
    window.__MARLUNE_INTERNALS__ = new Proxy({}, { get: () => () => new Promise(() => {}) }) as never;
    const frame = document.createElement("div");
    frame.append(document.createElement("p"));
    paintLoadingFrame(frame, language);

    const app = document.createElement("div");
    const root = createRoot(app);
    await act(async () =>
      root.render(
        <MemoryRouter>
          <DashboardApp />
        </MemoryRouter>,
      ),
    );
    expect(frame.innerHTML).toBe(app.innerHTML);
    expect(frame.textContent).toBe(i18n.t("guard.loading") + i18n.t("guard.verifying"));
    act(() => root.unmount());
  });
});
