import { Navigate, Route, Routes } from "react-router-dom";
import { AuthProvider } from "./contexts/AuthContext";
import { HistoryProvider } from "./contexts/HistoryContext";
import { StatusProvider } from "./contexts/StatusContext";
import { DashboardLayout } from "./DashboardLayout";
import { Guard } from "./Guard";
import { AccountPage } from "./pages/AccountPage";
import { HistoryPage } from "./pages/HistoryPage";
import { HomePage } from "./pages/HomePage";
import { LoginPage } from "./pages/LoginPage";
import { OnboardingPage } from "./pages/onboarding/OnboardingPage";
import { PlaceholderPage } from "./pages/PlaceholderPage";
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
                  <Route path="/hotwords" element={<PlaceholderPage name="hotwords" />} />
                  <Route path="/hotwords/edit" element={<PlaceholderPage name="hotword-edit" />} />
                  <Route path="/feedback" element={<PlaceholderPage name="feedback" />} />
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
