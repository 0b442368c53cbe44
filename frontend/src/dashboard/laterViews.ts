// The dashboard's views but the sign-in page, in a chunk of their own: the page's first view
// starts without them, and they load once it is on screen (see views.tsx).
export { DashboardLayout } from "./DashboardLayout";
export { AccountPage } from "./pages/AccountPage";
export { FeedbackPage } from "./pages/feedback/FeedbackPage";
export { HotwordEditPage } from "./pages/hotwords/HotwordEditPage";
export { HotwordListPage } from "./pages/hotwords/HotwordListPage";
export { HistoryPage } from "./pages/HistoryPage";
export { HomePage } from "./pages/HomePage";
export { OnboardingPage } from "./pages/onboarding/OnboardingPage";
export { SettingsPage } from "./pages/SettingsPage";
