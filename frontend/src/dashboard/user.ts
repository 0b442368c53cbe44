import { firstCharacter } from "../shared/format";
import type { UserInfo } from "../shared/types";

const PRODUCT = "Marlune";

/** The sidebar's name: the display name, else the e-mail's part before the first at sign. */
export function sidebarName(u: Pick<UserInfo, "email" | "display_name">): string {
  if (u.display_name) return u.display_name;
  const local = u.email.split("@")[0];
  return local || PRODUCT;
}

/** The sidebar avatar's letter when the user has no picture. */
export function avatarInitial(u: Pick<UserInfo, "email" | "display_name">): string {
  return firstCharacter(u.email || u.display_name || PRODUCT).toUpperCase();
}

/** The account page's two lines; the address line only when it differs from the name line. */
export function accountLines(u: Pick<UserInfo, "email" | "display_name">): { name: string; email: string | null } {
  if (u.display_name) return { name: u.display_name, email: u.email ? u.email : null };
  return { name: u.email || PRODUCT, email: null };
}
