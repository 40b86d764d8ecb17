// An appointment as the core sends it (snake_case keys).

export type Appointment = {
  id: string;
  patient_id: string;
  date: string;
  start_time: string;
  end_time: string;
  status: string;
  appointment_type: string;
  service_id: string | null;
  service_fee: number | null;
  notes: string | null;
  cancellation_reason: string | null;
  staff_id: string | null;
  assignment_status: string | null;
  assigned_by: string | null;
  assigned_at: string | null;
  created_at: string;
  updated_at: string;
  recurrence_pattern?: string | null;
  recurrence_parent_id?: string | null;
  reminder_minutes_before: number | null;
};

/** What a calendar draws of an appointment: the brief rows of a range read.
 *  Opening one reads the whole record by id. */
export type CalendarAppointment = Pick<Appointment, 'id' | 'patient_id' | 'date' | 'start_time' | 'end_time' | 'status' | 'appointment_type' | 'staff_id'>;

/** What the day list draws of an appointment and its row actions use: the
 *  brief rows of a day's read. Editing one reads the whole record. */
export type DayListAppointment = CalendarAppointment & Pick<Appointment, 'service_id' | 'service_fee' | 'notes' | 'assignment_status'>;
