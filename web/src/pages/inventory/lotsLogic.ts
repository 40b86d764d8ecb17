// Pure rules of the locations, stock-by-location, lots and recall sections.
import { parseDateKey, toDateKey } from '../../i18n/dates';

export const LOTS_PAGE_SIZE = 15;
export const RECALL_PAGE_SIZE = 25;
export const EXPIRING_SOON_DAYS = 30;
/** Lot sums count as above the stock only beyond this. */
export const LOT_SUM_TOLERANCE = 0.0001;
export const DEFAULT_LOCATION_COLOR = '#6366f1';
export const UNSET_LOCATION_COLOR = '#6B7280';
export const LOCATION_KINDS = ['department', 'room', 'cart', 'storage', 'pharmacy', 'other'] as const;

export type LocationForm = { name: string; kind: string; color: string; image_url: string };
export const EMPTY_LOCATION_FORM: LocationForm = { name: '', kind: 'storage', color: DEFAULT_LOCATION_COLOR, image_url: '' };

export type LotForm = { lot_number: string; expiry_date: string; quantity: string; location_id: string };
export const EMPTY_LOT_FORM: LotForm = { lot_number: '', expiry_date: '', quantity: '', location_id: '' };

export type LotState = 'expired' | 'soon' | 'plain' | 'none';

/** Expired before today; expiring soon from today to 30 days ahead (local dates). */
export function lotExpiryState(expiry: string | null | undefined, today: string = toDateKey()): LotState {
  if (!expiry) return 'none';
  if (expiry < today) return 'expired';
  const days = Math.round((parseDateKey(expiry.slice(0, 10)).getTime() - parseDateKey(today).getTime()) / 86_400_000);
  return days <= EXPIRING_SOON_DAYS ? 'soon' : 'plain';
}

/** The sum of the lots' quantities when it is larger than the stock, else null. */
export function lotsExceedStock(quantities: readonly number[], stock: number): number | null {
  const sum = quantities.reduce((a, q) => a + (Number.isFinite(q) ? q : 0), 0);
  return sum > stock + LOT_SUM_TOLERANCE ? sum : null;
}

/** The lot record of the form: an empty expiry or location as null, an unreadable quantity as 0. */
export function lotRecord(form: LotForm) {
  const quantity = Number.parseFloat(form.quantity);
  return {
    lot_number: form.lot_number,
    expiry_date: form.expiry_date === '' ? null : form.expiry_date,
    quantity: Number.isFinite(quantity) ? quantity : 0,
    location_id: form.location_id === '' ? null : form.location_id,
  };
}

/** An edit sends the changed ones of number, expiry and location, the quantity always, and the quantity it began from. */
export function lotUpdateInput(before: LotForm, form: LotForm, startedFrom: number | null) {
  const was = lotRecord(before);
  const now = lotRecord(form);
  const input: Record<string, unknown> = {};
  if (now.lot_number !== was.lot_number) input.lot_number = now.lot_number;
  if (now.expiry_date !== was.expiry_date) input.expiry_date = now.expiry_date;
  if (now.location_id !== was.location_id) input.location_id = now.location_id;
  input.quantity = now.quantity;
  if (startedFrom !== null) input.expected_quantity = startedFrom;
  return input;
}

/** The changed ones of name, kind, colour and picture. */
export function locationUpdateInput(before: LocationForm, form: LocationForm) {
  const input: Record<string, string> = {};
  for (const key of ['name', 'kind', 'color', 'image_url'] as const) if (form[key] !== before[key]) input[key] = form[key];
  return input;
}

export type LotExposure = {
  transaction_id: string;
  lot_id: string;
  lot_number: string;
  expiry_date: string | null;
  item_id: string;
  item_name: string;
  quantity: number;
  used_at: string;
  appointment_id: string | null;
  appointment_date: string | null;
  patient_id: string | null;
  patient_first_name: string | null;
  patient_last_name: string | null;
};

export type RecallRow = { key: string; patientId: string | null; patientName: string; itemName: string; quantity: number; date: string };

export function exposureRow(e: LotExposure): RecallRow {
  return {
    key: e.transaction_id,
    patientId: e.patient_id,
    patientName: [e.patient_first_name, e.patient_last_name].filter((part) => part).join(' '),
    itemName: e.item_name,
    quantity: e.quantity,
    date: (e.appointment_date ?? e.used_at ?? '').slice(0, 10),
  };
}

/** The number of distinct non-empty patient ids among the rows. */
export function affectedPatients(rows: readonly RecallRow[]): number {
  return new Set(rows.map((r) => r.patientId).filter((id): id is string => !!id)).size;
}

/** A row of get_material_usage_traceability. */
export type ProductUse = {
  appointment_id: string;
  patient_id: string | null;
  patient_name: string | null;
  material_name: string;
  quantity_used: number;
  appointment_date: string | null;
};

export function productUseRow(u: ProductUse, position: number): RecallRow {
  return {
    key: `${u.appointment_id}-${u.patient_id ?? ''}-${position}`,
    patientId: u.patient_id,
    patientName: u.patient_name ?? '',
    itemName: u.material_name,
    quantity: u.quantity_used,
    date: (u.appointment_date ?? '').slice(0, 10),
  };
}
