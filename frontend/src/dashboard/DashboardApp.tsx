import { lazy, Suspense, type ComponentType } from "react";
import { Navigate, Route, Routes } from "react-router-dom";
import { AuthProvider } from "./contexts/AuthContext";
import { HistoryProvider } from "./contexts/HistoryContext";
import { StatusProvider } from "./contexts/StatusContext";
import { DashboardLayout } from "./DashboardLayout";
import { Guard } from "./Guard";
import { HomePage } from "./pages/HomePage";
import { LoginPage } from "./pages/LoginPage";
import { OnboardingPage } from "./pages/onboarding/OnboardingPage";

// The pages a start can land on come with the page; the others load when first visited.
function later<K extends string>(load: () => Promise<Record<K, ComponentType>>, name: K) {
  const Page = lazy(async (): Promise<{ default: ComponentType }> => ({ default: (await load())[name] }));
  return () => (
    <Suspense fallback={null}>
      <Page />
    </Suspense>
  );
}
const HistoryPage = later(() => import("./pages/HistoryPage"), "HistoryPage");
const SettingsPage = later(() => import("./pages/SettingsPage"), "SettingsPage");
const AccountPage = later(() => import("./pages/AccountPage"), "AccountPage");
const HotwordListPage = later(() => import("./pages/hotwords/HotwordListPage"), "HotwordListPage");
const HotwordEditPage = later(() => import("./pages/hotwords/HotwordEditPage"), "HotwordEditPage");
const FeedbackPage = later(() => import("./pages/feedback/FeedbackPage"), "FeedbackPage");

export function DashboardApp() {
  return (
    <AuthProvider>
      <StatusProvider>
        <HistoryProvider>
          <div className="dashboard">
            <Routes>
              <Route path="/login" element={<LoginPage />} />
              <Route path="/onboarding" element={<OnboardingPage />} />
              <Route element={<Guard />}>
                <Route element={<DashboardLayout />}>
                  <Route path="/" element={<HomePage />} />
                  <Route path="/history" element={<HistoryPage />} />
                  <Route path="/settings" element={<SettingsPage />} />
                  <Route path="/account" element={<AccountPage />} />
                  <Route path="/hotwords" element={<HotwordListPage />} />
                  <Route path="/hotwords/edit" element={<HotwordEditPage />} />
                  <Route path="/feedback" element={<FeedbackPage />} />
                </Route>
              </Route>
              <Route path="*" element={<Navigate to="/" replace />} />
            </Routes>
          </div>
        </HistoryProvider>
      </StatusProvider>
    </AuthProvider>
  );
}
