// The maker's web site, fixed at build time (MARLUNE_SITE_URL).
declare const __MARLUNE_SITE_URL__: string;

export const siteUrl: string = (typeof __MARLUNE_SITE_URL__ === "string" ? __MARLUNE_SITE_URL__ : "https://marlune.app").replace(/\/+$/, "");
export const termsUrl = `${siteUrl}/terms`;
export const privacyUrl = `${siteUrl}/privacy-policy`;
