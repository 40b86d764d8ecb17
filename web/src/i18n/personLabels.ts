// Labels of a person's stored gender and organization role, shown on the
// patient, appointment, organization and settings pages alike.

import type { Translate } from './lookup';

/** The gender as shown: the known values through their keys, others as stored. */
export function genderLabel(t: Translate, gender: string | null | undefined): string {
  if (!gender) return '';
  const lower = gender.toLowerCase();
  return lower === 'male' || lower === 'female' || lower === 'other' ? t(`patients.${lower}`, gender) : gender;
}

function capitalize(text: string): string {
  return text ? text.charAt(0).toUpperCase() + text.slice(1) : text;
}

/** The role through its key; a role without one shows capitalised. */
export function orgRoleLabel(t: Translate, role: string): string {
  const key = `organization.role.${role}`;
  const text = t(key);
  return text === key ? capitalize(role) : text;
}
