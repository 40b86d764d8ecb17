// Deployment values, fixed when the interface is built.

/** The maker's web site, opened from the sidebar's credit line; unset builds
 *  show the maker's name as plain text. */
export const MAKER_SITE_URL: string | undefined = import.meta.env.VITE_MAKER_SITE_URL || undefined;

export const PRODUCT_NAME = 'Talvenora';
export const MAKER_NAME = 'Quillfen';

/** The maker's web site where the browser sign-in happens and where the
 *  account page and the downloads live. */
export const ACCOUNT_SITE_URL: string =
  import.meta.env.VITE_ACCOUNT_SITE_URL || MAKER_SITE_URL || 'https://quillfen.com';
export const ACCOUNT_PAGE_URL = `${ACCOUNT_SITE_URL.replace(/\/+$/, '')}/account`;
export const DOWNLOADS_PAGE_URL = `${ACCOUNT_SITE_URL.replace(/\/+$/, '')}/download`;
