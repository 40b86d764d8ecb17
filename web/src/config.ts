// Deployment values, fixed when the interface is built.

/** The maker's web site, opened from the sidebar's credit line; unset builds
 *  show the maker's name as plain text. */
export const MAKER_SITE_URL: string | undefined = import.meta.env.VITE_MAKER_SITE_URL || undefined;

export const PRODUCT_NAME = 'Talvenora';
export const MAKER_NAME = 'Quillfen';
