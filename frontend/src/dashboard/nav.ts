export interface NavEntry {
  path: string;
  label: string;
  icon: "home" | "history" | "settings" | "account";
}

export const NAV_ENTRIES: NavEntry[] = [
  { path: "/", label: "sidebar.home", icon: "home" },
  { path: "/history", label: "sidebar.history", icon: "history" },
  { path: "/settings", label: "sidebar.settings", icon: "settings" },
  { path: "/account", label: "sidebar.account", icon: "account" },
];

/** "/" is current only on "/"; any other entry on its path and the paths below it. */
export function isNavActive(entryPath: string, currentPath: string): boolean {
  if (entryPath === "/") return currentPath === "/";
  return currentPath === entryPath || currentPath.startsWith(entryPath + "/");
}
