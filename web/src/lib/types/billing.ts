// Records of the billing commands as the page reads them.

export type Invoice = {
  id: string;
  invoice_number: string;
  patient_id: string;
  appointment_id: string | null;
  status: string;
  issue_date: string;
  due_date: string | null;
  subtotal: number;
  tax_rate: number | null;
  tax_amount: number | null;
  discount_amount: number | null;
  total: number;
  amount_paid: number | null;
  notes: string | null;
  tax_base: string | null;
  currency: string | null;
  tax_rounding: string | null;
  /** Never sent by the core; absent means false. */
  is_deleted?: boolean;
  created_at: string;
  updated_at: string;
};

export type InvoiceItem = {
  id: string;
  invoice_id: string;
  description: string;
  quantity: number;
  unit_price: number;
  total: number;
  item_type: string | null;
  reference_id: string | null;
  created_at: string;
};

export type Payment = {
  id: string;
  invoice_id: string;
  amount: number;
  payment_method: string;
  payment_date: string;
  reference_number: string | null;
  notes: string | null;
  idempotency_key: string | null;
  created_at: string;
};

export type LedgerRow = {
  invoice: Invoice;
  patient_name: string;
  items: InvoiceItem[];
  payments: Payment[];
  balance_due: number;
  materials_diverged: boolean;
  collected?: number | null;
  held_cash?: number | null;
};

export type PendingVisit = {
  appointment_id: string;
  date: string;
  service_name: string | null;
  appointment_type: string;
  service_fee: number;
  materials_total: number;
  /** The visit's services with their fees, in the visit's order. */
  service_lines?: { service_id: string; service_name: string | null; service_fee: number }[];
};

export type FormLine = {
  description: string;
  quantity: number;
  unit_price: number;
  item_type?: string;
  reference_id?: string;
};

export const PAYMENT_METHODS = ['cash', 'card', 'transfer', 'check', 'insurance', 'other'] as const;
/** Every status an invoice row can show, each with its filter. */
export const INVOICE_STATUSES = ['draft', 'pending', 'sent', 'partial', 'overdue', 'paid', 'cancelled'] as const;
export const STATUS_CHIPS = ['all', ...INVOICE_STATUSES] as const;
export type StatusChip = (typeof STATUS_CHIPS)[number];
