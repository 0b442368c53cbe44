import { Outlet } from "react-router-dom";
import { PermissionBanner } from "./PermissionBanner";
import { Sidebar } from "./Sidebar";

export function DashboardLayout() {
  return (
    <>
      <Sidebar />
      <main className="dashboard-main">
        <PermissionBanner />
        <Outlet />
      </main>
    </>
  );
}
