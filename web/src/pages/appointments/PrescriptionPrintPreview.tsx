// The printable prescription of one prescription attached to one visit: the
// practice's letterhead, the patient, the medications with this visit's
// overrides and the prescriber's signature block. Printing goes through the
// window's print function; the toolbar and warnings never reach the page.

import { useCallback, useEffect, useId, useRef } from 'react';
import { createPortal } from 'react-dom';
import { Spinner } from '../../components/Spinner';
import { useFocusTrap } from '../../components/useFocusTrap';
import { ageInYears, parseDateKey } from '../../i18n/dates';
import { useLanguage } from '../../i18n/LanguageProvider';
import { localeOf } from '../../i18n/language';
import { invokeCommand } from '../../lib/commands';
import { errorText } from '../../lib/errorText';
import type { Branding } from '../../lib/branding';
import { quantityWithUnit } from '../../lib/quantity';
import { parseSpecialtyList } from '../../lib/specialties';
import { useInnermost } from '../../components/Modal';
import { genderLabel } from '../../i18n/personLabels';
import type { Patient } from '../../lib/types/patients';
import {
  exportFileName,
  printedMedications,
  printedSpecialty,
  splitName,
  type AppointmentPrescription,
  type Prescriber,
  type TemplateMedication,
} from './prescriptionPrint';
import type { Appointment, MirroredMember } from './schedule';
import { useEscapeAbove } from './useEscapeAbove';
import { useRead } from '../../lib/useRead';

type Text = string | null | undefined;
type PrintBranding = Branding & { address?: Text; city?: Text; state?: Text; postal_code?: Text; country?: Text; phone?: Text; email?: Text; website?: Text; tax_id?: Text; invoice_footer?: Text };
type Template = { name: string; diagnosis: string | null; items: TemplateMedication[] };
type Loaded = { link: AppointmentPrescription; branding: PrintBranding; appointment: Appointment; template: Template; patient: Patient; prescriber: Prescriber | null };
type StaffRecord = { first_name: string; last_name: string; role: string | null; specialty: string | null; license_number: string | null };

const EXPORT_TITLE_MS = 30_000;

/** Thrown for a missing piece; the message is a dictionary key. */
class Missing extends Error {}

async function findPrescriber(staffId: string): Promise<Prescriber | null> {
  try {
    const staff = await invokeCommand<StaffRecord | null>('get_staff_member', { id: staffId });
    if (staff) return { first_name: staff.first_name, last_name: staff.last_name, role: staff.role, specialty: staff.specialty, license_number: staff.license_number };
  } catch {
    // not a staff record: look among the organization's members
  }
  try {
    const mirror = (await invokeCommand<(MirroredMember & { role?: string | null })[] | null>('org_member_mirror_list')) ?? [];
    const member = mirror.find((m) => m.qf_user_id === staffId);
    if (!member) return null;
    const profile = await invokeCommand<{ specialties: unknown; license_number: string | null } | null>('get_member_specialty', { userId: staffId });
    return {
      ...splitName(member.display_name, member.email),
      role: member.role ?? null,
      specialty: printedSpecialty(parseSpecialtyList(profile?.specialties)),
      license_number: profile?.license_number ?? null,
    };
  } catch {
    return null;
  }
}

async function loadPrescription(appointmentId: string, junctionId: string): Promise<Loaded> {
  const [links, branding, appointment] = await Promise.all([
    invokeCommand<AppointmentPrescription[] | null>('list_appointment_prescriptions', { appointmentId }),
    invokeCommand<PrintBranding>('get_branding'),
    invokeCommand<Appointment | null>('get_appointment', { id: appointmentId }),
  ]);
  if (!appointment) throw new Missing('prescription.appointmentGone');
  const link = (links ?? []).find((l) => l.id === junctionId);
  if (!link) throw new Missing('prescription.notOnAppointment');
  const [template, patient] = await Promise.all([
    invokeCommand<Template | null>('get_prescription_template', { templateId: link.template_id }),
    invokeCommand<Patient | null>('get_patient', { id: appointment.patient_id }),
  ]);
  if (!template) throw new Missing('prescription.templateGone');
  if (!patient) throw new Missing('prescription.patientGone');
  const prescriber = appointment.staff_id ? await findPrescriber(appointment.staff_id) : null;
  return { link, branding, appointment, template, patient, prescriber };
}

export function PrescriptionPrintPreview({ appointmentId, junctionId, onClose }: { appointmentId: string; junctionId: string; onClose: () => void }) {
  const { t, language } = useLanguage();
  const restoreTitle = useRef<(() => void) | null>(null);
  // Over the form that opened it: focus stays here, and Escape goes back to
  // the form without reaching the form's own Escape.
  const innermost = useInnermost(useId());
  const container = useFocusTrap<HTMLDivElement>(innermost, undefined, { closeOnEscape: false });
  useEscapeAbove(onClose);

  const read = useRead(useCallback(() => loadPrescription(appointmentId, junctionId), [appointmentId, junctionId]));
  const data: Loaded | null = read.data ?? null;
  const failure = read.loading || read.data ? null : read.error;
  const error = failure === null ? null : failure instanceof Missing ? t(failure.message) : errorText(failure);

  useEffect(() => () => restoreTitle.current?.(), []);

  const longDate = (text: string | null | undefined) =>
    text ? new Intl.DateTimeFormat(localeOf(language), { year: 'numeric', month: 'long', day: 'numeric' }).format(parseDateKey(text.slice(0, 10))) : '';

  const exportPdf = () => {
    if (!data) return;
    restoreTitle.current?.();
    const previous = document.title;
    document.title = exportFileName(data.template.name, data.patient, data.link.issued_at, data.appointment.date);
    const restore = () => {
      document.title = previous;
      window.removeEventListener('afterprint', restore);
      clearTimeout(timer);
      restoreTitle.current = null;
    };
    // Set before anything can call restore: the listener and the ref below.
    const timer = setTimeout(restore, EXPORT_TITLE_MS);
    restoreTitle.current = restore;
    window.addEventListener('afterprint', restore);
    window.print();
  };

  let body;
  if (error !== null) {
    body = (
      <div role="alert" className="mx-auto mt-24 max-w-md space-y-3 text-center">
        <p className="text-lg font-semibold">{t('prescription.loadFailed')}</p>
        <p className="text-sm text-gray-700">{error}</p>
        <button type="button" className="btn-outline" onClick={onClose}>
          {t('common.close')}
        </button>
      </div>
    );
  } else if (!data) {
    body = (
      <div role="status" className="mt-24 flex flex-col items-center gap-3">
        <Spinner />
        <p>{t('prescription.loading')}</p>
      </div>
    );
  } else {
    body = <Sheet data={data} longDate={longDate} />;
  }

  // On the body, alone on the paper when printed; on screen it ends above
  // the notices at the window's foot (see lib/screenArea).
  return createPortal(
    <div ref={container} role="dialog" aria-modal="true" aria-label={t('prescription.previewTitle')} className="print-sheet-root fixed inset-0 bottom-[var(--notice-room,0px)] z-[70] overflow-y-auto bg-gray-100 text-gray-900 print:static print:bg-white">
      <div className="no-print sticky top-0 flex flex-wrap items-center gap-3 border-b border-gray-200 bg-white px-4 py-2 shadow-sm">
        <button type="button" className="btn-outline" onClick={onClose}>
          {t('prescription.back')}
        </button>
        <h1 className="flex-1 text-lg font-semibold">{t('prescription.previewTitle')}</h1>
        <button type="button" className="btn-outline" title={t('prescription.exportPdfHint')} disabled={!data} onClick={exportPdf}>
          {t('prescription.exportPdf')}
        </button>
        <button type="button" className="btn-primary" disabled={!data} onClick={() => window.print()}>
          {t('prescription.print')}
        </button>
      </div>
      {data && (
        <div className="no-print mx-auto mt-4 max-w-3xl space-y-2 px-4">
          {!data.prescriber && <Warning text={t('prescription.noPrescriberWarning')} />}
          {data.prescriber && !data.prescriber.license_number && <Warning text={t('prescription.noLicenseWarning')} />}
          {data.template.items.length === 0 && <Warning text={t('prescription.noMedicationsWarning')} />}
        </div>
      )}
      {body}
    </div>,
    document.body,
  );
}

function Warning({ text }: { text: string }) {
  return <p className="rounded-md border border-amber-300 bg-amber-50 p-3 text-sm text-amber-900">{text}</p>;
}

function Sheet({ data, longDate }: { data: Loaded; longDate: (text: string | null | undefined) => string }) {
  const { t } = useLanguage();
  const { branding: b, patient: p, link, template, appointment, prescriber } = data;
  const accent = b.primary_color || '#2563eb';
  const issued = link.issued_at || appointment.date;
  const joined = (...parts: (string | null | undefined)[]) => parts.filter((x) => x && x.trim() !== '').join(', ');
  const medications = printedMedications(template.items, link);
  const age = p.date_of_birth ? ageInYears(p.date_of_birth) : null;
  const specialtyText = prescriber?.specialty ? t(`specialty.${prescriber.specialty}`, prescriber.specialty) : null;
  return (
    <article className="mx-auto my-6 max-w-3xl space-y-5 bg-white p-8 shadow print:my-0 print:shadow-none" aria-label={t('prescription.title')}>
      <header className="flex justify-between gap-6 border-b-4 pb-4" style={{ borderColor: accent }}>
        <div className="space-y-0.5 text-sm">
          {b.logo_path ? (
            <img src={b.logo_path} alt={b.practice_name} className="mb-2 h-14 max-w-[12rem] object-contain" />
          ) : (
            <div role="img" aria-label="Talvenora" className="mb-2 flex h-12 w-12 items-center justify-center rounded text-2xl font-bold text-white" style={{ backgroundColor: accent }}>
              T
            </div>
          )}
          <p className="text-xl font-bold" style={{ color: accent }}>
            {b.practice_name}
          </p>
          {b.tagline && <p className="italic">{b.tagline}</p>}
          {b.address && <p>{b.address}</p>}
          {joined(b.city, b.state, b.postal_code) && <p>{joined(b.city, b.state, b.postal_code)}</p>}
          {b.country && <p>{b.country}</p>}
          {b.phone && <p>{b.phone}</p>}
          {b.email && <p>{b.email}</p>}
          {b.website && <p>{b.website}</p>}
          {b.tax_id && (
            <p>
              {t('prescription.taxId')}: {b.tax_id}
            </p>
          )}
        </div>
        <div className="text-right text-sm">
          <p className="text-2xl font-bold">℞ {t('prescription.title')}</p>
          <p>
            {t('prescription.issuedOn')}: {longDate(issued)}
          </p>
          <p>
            {t('prescription.appointment')}: {longDate(appointment.date)}
          </p>
        </div>
      </header>

      <section className="rounded-md border border-gray-300 p-4 text-sm">
        <h2 className="mb-1 text-xs font-semibold uppercase text-gray-500">{t('prescription.patient')}</h2>
        <p className="text-base font-semibold">
          {p.first_name} {p.last_name}
        </p>
        {p.date_of_birth && (
          <p>
            {t('prescription.dob')}: {longDate(p.date_of_birth)}
            {age !== null && ` (${age} ${t('prescription.years')})`}
          </p>
        )}
        {p.gender && <p>{genderLabel(t, p.gender)}</p>}
        {p.id_number && (
          <p>
            {p.id_type || t('prescription.taxId')}: {p.id_number}
          </p>
        )}
        {p.address && <p>{p.address}</p>}
        {joined(p.city, p.postal_code) && <p>{joined(p.city, p.postal_code)}</p>}
        {p.phone && <p>{p.phone}</p>}
      </section>

      {(template.diagnosis || p.allergies || link.clinician_notes) && (
        <section className="rounded-md border border-gray-300 p-4 text-sm">
          <h2 className="mb-1 text-xs font-semibold uppercase text-gray-500">{t('prescription.clinical')}</h2>
          {template.diagnosis && (
            <p>
              <strong>{t('prescription.diagnosis')}:</strong> {template.diagnosis}
            </p>
          )}
          {p.allergies && (
            <p className="text-red-700">
              <strong>⚠ {t('prescription.allergies')}:</strong> {p.allergies}
            </p>
          )}
          {link.clinician_notes && (
            <p>
              <strong>{t('prescription.notes')}:</strong> {link.clinician_notes}
            </p>
          )}
        </section>
      )}

      <section className="space-y-3">
        <h2 className="text-lg font-semibold">{t('prescription.medications')}</h2>
        <ol className="space-y-3">
          {medications.map((m, i) => (
            <li key={m.id} className="border-l-4 pl-3 text-sm" style={{ borderColor: accent }}>
              <p className="font-semibold">
                {i + 1}. {m.medication_name}
                {m.external && <span className="ml-2 rounded bg-gray-100 px-1.5 py-0.5 text-xs font-normal">{t('prescription.externalPharmacy')}</span>}
              </p>
              <p>
                {t('prescription.dosage')}: {m.dosage} · {t('prescription.frequency')}: {m.frequency}
                {m.duration && ` · ${t('prescription.duration')}: ${m.duration}`} · {t('prescription.dispense')}: {quantityWithUnit(t, m.quantity_per_dispense, m.item_unit)}
                {m.refills_allowed > 0 && ` · ${t('prescription.refills')}: ${m.refills_allowed}`}
              </p>
              {m.instructions && <p className="italic">{m.instructions}</p>}
            </li>
          ))}
        </ol>
      </section>

      <footer className="flex items-end justify-between gap-6 pt-10 text-sm">
        <div>
          <div className="mb-1 w-64 border-t border-gray-700" />
          <p>{t('prescription.signature')}</p>
          {prescriber && (
            <p className="font-semibold">
              {`${prescriber.first_name} ${prescriber.last_name}`.trim()}
              {specialtyText && ` · ${specialtyText}`}
            </p>
          )}
          {prescriber?.license_number && (
            <p>
              {t('prescription.license')}: {prescriber.license_number}
            </p>
          )}
        </div>
        <div className="text-right">
          <p>{t('prescription.date')}</p>
          <p>{longDate(issued)}</p>
        </div>
      </footer>
      {b.invoice_footer && <p className="text-center text-sm italic">{b.invoice_footer}</p>}
    </article>
  );
}
