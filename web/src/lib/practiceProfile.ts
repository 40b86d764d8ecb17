// Calls on the practice profile and the members' specialties.

import { invokeCommand } from './commands';

export type PracticeProfile = {
  id?: string;
  specialties?: string | null;
  tooth_numbering?: string | null;
  dental_image_types?: string | null;
  document_categories?: string | null;
  [field: string]: unknown;
};

export type MemberSpecialty = {
  user_id?: string;
  specialties?: string | string[] | null;
  license_number?: string | null;
  [field: string]: unknown;
};

export const getPracticeProfile = () => invokeCommand<PracticeProfile | null>('get_practice_profile');
export const savePracticeProfile = (specialties: string[]) => invokeCommand('save_practice_profile', { specialties });
export const getMemberSpecialty = (userId: string) => invokeCommand<MemberSpecialty | null>('get_member_specialty', { userId });
export const listMemberSpecialties = () => invokeCommand<MemberSpecialty[]>('list_member_specialties');
export const setMemberSpecialty = (userId: string, specialties: string[]) =>
  invokeCommand('set_member_specialty', { userId, specialties });
export const setMemberLicenseNumber = (userId: string, licenseNumber: string | null) =>
  invokeCommand('set_member_license', { userId, licenseNumber });
