import { useEffect } from "react";
import { Navigate, Route, Routes } from "react-router-dom";
import { AuthProvider, useAuthContext } from "./contexts/AuthContext";
import { HistoryProvider } from "./contexts/HistoryContext";
import { StatusProvider } from "./contexts/StatusContext";
import { Guard, useMarkAppCommitted } from "./Guard";
import { guardDecision } from "./guard";
import { LoginPage } from "./pages/LoginPage";
import { Later, loadViewsAfterThisFrame } from "./views";

// The other views load once the first one (sign-in, guide or home) is being drawn.
function LoadViewsAfterFirstView() {
  const decided = guardDecision(useAuthContext()) !== "loading";
  useEffect(() => {
    if (decided) loadViewsAfterThisFrame();
  }, [decided]);
  return null;
}

export function DashboardApp() {
  useMarkAppCommitted();
  return (
    <AuthProvider>
      <StatusProvider>
        <HistoryProvider>
          <LoadViewsAfterFirstView />
          <div className="dashboard">
            <Routes>
              <Route path="/login" element={<LoginPage />} />
              <Route path="/onboarding" element={<Later view="OnboardingPage" />} />
              <Route element={<Guard />}>
                <Route element={<Later view="DashboardLayout" />}>
                  <Route path="/" element={<Later view="HomePage" />} />
                  <Route path="/history" element={<Later view="HistoryPage" />} />
                  <Route path="/settings" element={<Later view="SettingsPage" />} />
                  <Route path="/account" element={<Later view="AccountPage" />} />
                  <Route path="/hotwords" element={<Later view="HotwordListPage" />} />
                  <Route path="/hotwords/edit" element={<Later view="HotwordEditPage" />} />
                  <Route path="/feedback" element={<Later view="FeedbackPage" />} />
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
