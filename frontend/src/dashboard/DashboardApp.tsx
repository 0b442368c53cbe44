import { Navigate, Route, Routes } from "react-router-dom";
import { AuthProvider } from "./contexts/AuthContext";
import { HistoryProvider } from "./contexts/HistoryContext";
import { StatusProvider } from "./contexts/StatusContext";
import { DashboardLayout } from "./DashboardLayout";
import { Guard } from "./Guard";
import { AccountPage } from "./pages/AccountPage";
import { FeedbackPage } from "./pages/feedback/FeedbackPage";
import { HotwordEditPage } from "./pages/hotwords/HotwordEditPage";
import { HotwordListPage } from "./pages/hotwords/HotwordListPage";
import { HistoryPage } from "./pages/HistoryPage";
import { HomePage } from "./pages/HomePage";
import { LoginPage } from "./pages/LoginPage";
import { OnboardingPage } from "./pages/onboarding/OnboardingPage";
import { SettingsPage } from "./pages/SettingsPage";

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
