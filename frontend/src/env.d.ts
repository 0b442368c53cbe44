/// <reference types="vite/client" />

// The sign-in page as the app first draws it for a signed-out user, in each language; made at
// build time (null under the development server).
declare module "virtual:sign-in-page" {
  const pages: Record<"en" | "zh", string> | null;
  export default pages;
}
