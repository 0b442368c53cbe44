/** The accessibility reminder above every page; shows nothing until it is built. */
export function PermissionBanner() {
  return null;
}
