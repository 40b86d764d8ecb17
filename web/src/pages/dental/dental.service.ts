// Thin wrappers of the dental commands, with the records they answer.

import type { ByteReply } from '../../lib/bridge';
import { invokeBytesCommand, invokeCommand } from '../../lib/commands';
import type { Invoice } from '../../lib/types/billing';

export type Finding = {
  id: string;
  patient_id: string;
  tooth_fdi: number;
  surface: string | null;
  condition_code: string;
  status: string;
  appointment_id: string | null;
  detected_at: string;
  resolved_at: string | null;
  note: string | null;
  indication: string | null;
  treatment_item_id: string | null;
};

export type PerioExam = {
  id: string;
  patient_id: string;
  appointment_id: string | null;
  exam_date: string;
  examiner_staff_id: string | null;
  note: string | null;
};

export type PerioMeasurement = {
  id: string;
  perio_exam_id: string;
  tooth_fdi: number;
  site: string;
  pocket_depth_mm: number | null;
  recession_mm: number | null;
  bleeding: number | null;
  suppuration: number | null;
  mobility: number | null;
  furcation: number | null;
};

export type Procedure = {
  id: string;
  code: string | null;
  name: string;
  category: string | null;
  default_cost: number | null;
  default_duration_min: number | null;
  is_active: number;
  sort_order: number;
};

export type PlanItem = {
  id: string;
  patient_id: string;
  procedure_id: string | null;
  tooth_fdi: number | null;
  surface: string | null;
  status: string;
  sequence: number | null;
  cost: number | null;
  appointment_id: string | null;
  invoice_item_id: string | null;
  note: string | null;
  procedure_name?: string | null;
  procedure_retired?: boolean;
};

export const getDentalConditions = (patientId: string) => invokeCommand<Finding[]>('get_dental_conditions', { patientId });
export const setDentalCondition = (input: Record<string, unknown>) => invokeCommand<Finding>('set_dental_condition', { input });
export const deleteDentalCondition = (id: string) => invokeCommand<null>('delete_dental_condition', { id });
export const linkDentalConditionTreatment = (conditionId: string, treatmentItemId: string | null) =>
  invokeCommand<Finding>('link_dental_condition_treatment', { conditionId, treatmentItemId });

export const createPerioExam = (patientId: string) => invokeCommand<PerioExam>('create_perio_exam', { patientId, note: null });
export const getPerioExams = (patientId: string) => invokeCommand<PerioExam[]>('get_perio_exams', { patientId });
export const getPerioMeasurements = (examId: string) => invokeCommand<PerioMeasurement[]>('get_perio_measurements', { examId });
export const setPerioMeasurement = (input: Record<string, unknown>) =>
  invokeCommand<PerioMeasurement>('set_perio_measurement', { input });
export const deletePerioExam = (id: string) => invokeCommand<null>('delete_perio_exam', { id });

export const listDentalProcedures = () => invokeCommand<Procedure[]>('list_dental_procedures');
export const upsertDentalProcedure = (input: Record<string, unknown>) => invokeCommand<Procedure>('upsert_dental_procedure', { input });
export const deleteDentalProcedure = (id: string) => invokeCommand<null>('delete_dental_procedure', { id });
export const getTreatmentItems = (patientId: string) => invokeCommand<PlanItem[]>('get_treatment_items', { patientId });
export const addTreatmentItem = (input: Record<string, unknown>) => invokeCommand<PlanItem>('add_treatment_item', { input });
export const updateTreatmentItemStatus = (id: string, status: string) =>
  invokeCommand<null>('update_treatment_item_status', { id, status });
export const deleteTreatmentItem = (id: string) => invokeCommand<null>('delete_treatment_item', { id });

/** Bills plan items onto one new draft invoice; answers that invoice. */
export const billTreatmentItems = (input: Record<string, unknown>) => invokeCommand<Invoice>('bill_treatment_items', { input });

export type LabCase = {
  id: string;
  patient_id: string;
  appointment_id: string | null;
  case_type: string;
  lab_vendor: string | null;
  sent_at: string | null;
  due_at: string | null;
  received_at: string | null;
  status: string;
  cost: number | null;
  note: string | null;
};

export type Recare = {
  id: string;
  patient_id: string;
  recare_type: string;
  interval_months: number;
  last_visit_at: string | null;
  next_due_at: string | null;
  is_active: number | boolean;
};

export type DentalImage = {
  id: string;
  patient_id: string;
  appointment_id: string | null;
  tooth_fdi_list: string | null;
  image_type: string;
  is_diagnostic: number;
  captured_at: string;
  width: number | null;
  height: number | null;
  mime_type: string | null;
  byte_size: number | null;
  sha256: string | null;
  attachment_id: string | null;
  note: string | null;
  thumbnail_b64: string | null;
};

export type AcquisitionFile = { file_name: string; path: string; size_bytes: number; modified_ms: number };

export const getLabCases = (patientId: string) => invokeCommand<LabCase[]>('get_lab_cases', { patientId });
export const upsertLabCase = (input: Record<string, unknown>) => invokeCommand<LabCase>('upsert_lab_case', { input });
export const deleteLabCase = (id: string) => invokeCommand<null>('delete_lab_case', { id });
export const getPatientRecare = (patientId: string) => invokeCommand<Recare[]>('get_patient_recare', { patientId });
export const upsertRecare = (input: Record<string, unknown>) => invokeCommand<Recare>('upsert_recare', { input });
export const deleteRecare = (id: string) => invokeCommand<null>('delete_recare', { id });

export const getDentalImages = (patientId: string) => invokeCommand<DentalImage[]>('get_dental_images', { patientId });
/** Stores an image; the original's bytes are the request's body. */
export const storeDentalImage = (input: Record<string, unknown>, original: Blob) =>
  invokeBytesCommand<string>('store_dental_image', { input }, { body: original });
/** The original's bytes as a Blob, or null when they are not on this device. */
export async function getDentalImageOriginal(attachmentId: string): Promise<Blob | null> {
  const reply = await invokeBytesCommand<ByteReply | string | null>('get_dental_image_original', { attachmentId });
  return reply && typeof reply === 'object' && 'blob' in reply ? reply.blob : null;
}
export const deleteDentalImage = (id: string) => invokeCommand<null>('delete_dental_image', { id });
export const listAcquisitionImages = (folder: string) =>
  invokeCommand<AcquisitionFile[]>('list_acquisition_images', { folder, sinceMs: null });
