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
import { LoginPage } from "./pages/LoginPage";
import { PlaceholderPage } from "./pages/PlaceholderPage";

export function DashboardApp() {
  return (
    <AuthProvider>
      <StatusProvider>
        <HistoryProvider>
          <div className="dashboard">
            <Routes>
              <Route path="/login" element={<LoginPage />} />
              <Route path="/onboarding" element={<PlaceholderPage name="onboarding" />} />
              <Route element={<Guard />}>
                <Route element={<DashboardLayout />}>
                  <Route path="/" element={<PlaceholderPage name="home" />} />
                  <Route path="/history" element={<PlaceholderPage name="history" />} />
                  <Route path="/settings" element={<PlaceholderPage name="settings" />} />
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
