// Records of the patient domain as the core sends them (snake_case keys).

export type Patient = {
  id: string;
  first_name: string;
  last_name: string;
  email: string | null;
  phone: string | null;
  date_of_birth: string | null;
  gender: string | null;
  address: string | null;
  city: string | null;
  postal_code: string | null;
  country: string | null;
  id_type: string | null;
  id_number: string | null;
  identifiers: string | null;
  fiscal_rfc: string | null;
  fiscal_name: string | null;
  fiscal_postal_code: string | null;
  fiscal_regimen: string | null;
  fiscal_uso_cfdi: string | null;
  blood_type: string | null;
  allergies: string | null;
  emergency_contact_name: string | null;
  emergency_contact_phone: string | null;
  insurance_provider: string | null;
  insurance_number: string | null;
  is_active: number | null;
  notes: string | null;
  created_at: string;
  updated_at: string;
};

export type PatientFollowup = {
  id: string;
  patient_id: string;
  patient_name: string;
  appointment_id: string | null;
  reason: string;
  notes: string | null;
  channel: string;
  due_at: string;
  assigned_to_staff_id: string | null;
  completed_at: string | null;
  completed_by_staff_id: string | null;
  outcome: string | null;
  created_at: string;
  updated_at: string;
};

export type StaffMember = {
  id: string;
  first_name: string;
  last_name: string;
  role: string;
  email?: string | null;
  is_active: number | null;
};

export type HistoryVisit = {
  appointment_id: string;
  appointment_date: string;
  appointment_time: string | null;
  status: string;
  appointment_type: string;
  notes: string | null;
  services: { id: string; service_name: string; quantity: number; price_at_time: number | null }[];
  materials_used: { id: string; item_name: string; item_unit: string; quantity_used: number | null }[];
  treatment_plans: {
    id: string;
    template_name: string;
    session_number: number;
    expected_sessions: number;
    is_final_session: number;
  }[];
  prescriptions: { id: string; template_name: string; dosage_override: string | null; dispensed_quantity: number | null }[];
  invoices: {
    id: string;
    invoice_number: string;
    status: string;
    total_amount: number | null;
    balance_due: number | null;
    currency: string | null;
  }[];
};
