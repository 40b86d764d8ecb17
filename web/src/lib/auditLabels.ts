// Names of audit record types and actions as staff read them. The audit rows
// carry an entity type or, for some writers, a table name; both find the same
// row here. Anything not listed is shown exactly as stored, so a type added
// later still appears, just without a friendly name.
//
// The English labels below are also the English dictionary's texts for the
// `audit.entity.*` and `audit.action.*` keys (see i18n/en/audit.ts), so the
// two cannot drift apart.

import type { Translate } from '../i18n/lookup';

export type AuditEntityType = {
  /** The entity type the write path records. */
  entityType: string;
  /** The table the rows live in (the entity type itself where they match). */
  table: string;
  /** `audit.entity.` + the entity type. */
  labelKey: string;
  /** The English label, used when the dictionary has no text for the key. */
  label: string;
};

// [entity type, table name or '' when the same, English label]
const ROWS: readonly (readonly [string, string, string])[] = [
  ['patient', 'patients', 'Patient'],
  ['appointment', 'appointments', 'Appointment'],
  ['calendar_sync_link', 'calendar_sync_links', 'Calendar link'],
  ['record', 'records', 'Clinical record'],
  ['inventory_category', 'inventory_categories', 'Inventory category'],
  ['inventory_location', 'inventory_locations', 'Stock location'],
  ['inventory_stock', '', 'Stock level'],
  ['inventory_transaction', 'inventory_transactions', 'Stock movement'],
  ['inventory_lot', 'inventory_lots', 'Batch'],
  ['purchase_order', 'purchase_orders', 'Purchase order'],
  ['inventory_item', 'inventory_items', 'Inventory item'],
  ['service_category', 'service_categories', 'Service category'],
  ['service', 'services', 'Service'],
  ['invoice', 'invoices', 'Invoice'],
  ['invoice_item', 'invoice_items', 'Invoice line'],
  ['payment', 'payments', 'Payment'],
  ['staff', '', 'Member'],
  ['prescription_template', 'prescription_templates', 'Prescription template'],
  ['prescription_template_item', 'prescription_template_items', 'Prescription template item'],
  ['treatment_plan_template', 'treatment_plan_templates', 'Treatment plan template'],
  ['treatment_template_milestone', 'treatment_template_milestones', 'Treatment template step'],
  ['treatment_template_material', 'treatment_template_materials', 'Treatment template material'],
  ['appointment_treatment_plan', 'appointment_treatment_plans', 'Appointment treatment plan'],
  ['appointment_prescription', 'appointment_prescriptions', 'Appointment prescription'],
  ['patient_followup', 'patient_followups', 'Patient follow-up'],
  ['document', 'documents', 'Document'],
  ['user', 'users', 'User account'],
  ['branding', '', 'Practice branding'],
  ['practice_profile', '', 'Clinic profile'],
  ['member_specialty', 'member_specialties', 'Member specialty'],
  ['record_template', 'record_templates', 'Record template'],
  ['dental_condition', 'dental_conditions', 'Dental finding'],
  ['dental_image', 'dental_images', 'Dental image'],
  ['perio_exam', 'perio_exams', 'Periodontal exam'],
  ['perio_measurement', 'perio_measurements', 'Periodontal measurement'],
  ['dental_procedure', 'dental_procedures', 'Dental procedure'],
  ['dental_treatment_item', 'dental_treatment_items', 'Treatment plan item'],
  ['lab_case', 'lab_cases', 'Lab case'],
  ['patient_recare', '', 'Recall'],
  ['operatory', 'operatories', 'Operatory'],
  ['appointment_service', 'appointment_services', 'Appointment service'],
  ['appointment_material_planned', 'appointment_materials_planned', 'Planned material'],
  ['appointment_material_used', 'appointment_materials_used', 'Material used'],
  ['appointment_material_source', 'appointment_material_sources', 'Material source'],
  ['visit_completion', 'visit_completions', 'Visit completion'],
  ['visit_completion_line', 'visit_completion_lines', 'Visit completion line'],
  ['service_material', 'service_materials', 'Service material'],
  ['chat_room', 'chat_rooms', 'Chat conversation'],
  ['chat_room_member', 'chat_room_members', 'Chat participant'],
  ['chat_message', 'chat_messages', 'Chat message'],
  ['chat_read_state', '', 'Chat read marker'],
  ['chat_message_reaction', 'chat_message_reactions', 'Chat reaction'],
  ['org_device_key', 'org_device_keys', 'Device key'],
];

export const AUDIT_ENTITY_TYPES: readonly AuditEntityType[] = ROWS.map(([entityType, table, label]) => ({
  entityType,
  table: table || entityType,
  labelKey: `audit.entity.${entityType}`,
  label,
}));

/** The actions the audit trail names, with their English labels. */
export const AUDIT_ACTIONS: readonly { action: string; labelKey: string; label: string }[] = [
  ['mutate', 'Created or changed'],
  ['delete', 'Deleted'],
  ['reserve_material', 'Material reserved'],
  ['release_reservation', 'Reservation released'],
  ['sync_lww_discarded', 'Edit replaced by a newer one while syncing'],
  ['sync_history_rewrite_refused', 'Change to a recorded movement refused while syncing'],
].map(([action, label]) => ({ action, labelKey: `audit.action.${action}`, label }));

const BY_NAME = new Map<string, AuditEntityType>();
for (const row of AUDIT_ENTITY_TYPES) BY_NAME.set(row.entityType, row);
// Table names only where they do not already name an entity type.
for (const row of AUDIT_ENTITY_TYPES) if (!BY_NAME.has(row.table)) BY_NAME.set(row.table, row);

const ACTIONS = new Map(AUDIT_ACTIONS.map((a) => [a.action, a]));

/** The row for a value given as an entity type or as a table name. */
export function findAuditEntityType(value: string): AuditEntityType | undefined {
  return BY_NAME.get(value);
}

/** The record type's label in the current language; an unlisted value as it is. */
export function auditEntityLabel(t: Translate, value: string): string {
  const row = findAuditEntityType(value);
  return row ? t(row.labelKey, row.label) : value;
}

/** The action's label in the current language; an unlisted action as it is. */
export function auditActionLabel(t: Translate, action: string): string {
  const known = ACTIONS.get(action);
  return known ? t(known.labelKey, known.label) : action;
}

/** The English dictionary entries of every record type and action label. */
export function englishAuditLabels(): Record<string, string> {
  const out: Record<string, string> = {};
  for (const row of AUDIT_ENTITY_TYPES) out[row.labelKey] = row.label;
  for (const a of AUDIT_ACTIONS) out[a.labelKey] = a.label;
  return out;
}
