// The odontogram page: pick a patient and a dentition, then the tooth chart,
// the periodontal chart, the treatment plan, lab cases and recalls, and the
// images of that patient.

import { useCallback, useMemo, useState, type ReactNode } from 'react';
import { useSearchParams } from 'react-router';
import { PatientSelect } from '../../components/PatientSelect';
import { Skeleton, SkeletonRegion } from '../../components/Skeleton';
import { useLanguage } from '../../i18n/LanguageProvider';
import { invokeCommand } from '../../lib/commands';
import { useSpecialty } from '../../state/SpecialtyProvider';
import type { Patient } from '../../lib/types/patients';
import type { Finding, PlanItem } from './dental.service';
import { DENTITION_MODES, ageFromBirth, dentitionForAge, type DentitionMode } from './odontogram.helpers';
import { ImagingSection } from './ImagingSection';
import { LabRecallSection } from './LabRecallSection';
import { PerioChart } from './PerioChart';
import { ToothChart, type PlanPrefill } from './ToothChart';
import { TreatmentPlanSection } from './TreatmentPlanSection';
import { useOnChange } from '../../lib/useOnChange';
import { useRead } from '../../lib/useRead';

const MODE_LABEL: Record<DentitionMode, string> = {
  permanent: 'dental.dentitionPermanent',
  mixed: 'dental.dentitionMixed',
  primary: 'dental.dentitionPrimary',
};

function Section({ title, children }: { title: string; children: ReactNode }) {
  const id = `section-${title.replace(/\W+/g, '-').toLowerCase()}`;
  return (
    <section aria-labelledby={id} className="card space-y-3 p-4">
      <h2 id={id} className="text-lg font-semibold text-gray-900 dark:text-gray-100">
        {title}
      </h2>
      {children}
    </section>
  );
}

export function OdontogramPage() {
  const { t } = useLanguage();
  const { toothNumbering } = useSpecialty();
  const [searchParams] = useSearchParams();
  const requested = searchParams.get('patient') ?? '';
  const [patientId, setPatientId] = useState(requested);
  const [mode, setMode] = useState<DentitionMode>('permanent');
  const [items, setItems] = useState<PlanItem[] | null>(null);
  const [findings, setFindings] = useState<Finding[]>([]);
  const [prefill, setPrefill] = useState<PlanPrefill | null>(null);
  const [chartRefresh, setChartRefresh] = useState(0);

  useOnChange([requested], () => {
    if (requested) setPatientId(requested);
  });

  // The picker searches the core as staff type; only which patients have a
  // chart is read here, to group them (none grouped when that read fails).
  const patientsRead = useRead(
    useCallback(
      () =>
        invokeCommand<string[]>('get_patients_with_odontograms').then(
          (ids) => new Set(ids ?? []),
          () => null,
        ),
      [],
    ),
  );
  const charted = patientsRead.data ?? null;
  const patientsState = patientsRead.loading || patientsRead.reloading ? 'loading' : 'ready';

  // The chosen patient's own row (the date of birth picks the dentition).
  // Unread, the dentition is chosen as for an unknown age.
  const readPatient = useCallback(
    () => (patientId ? invokeCommand<Patient | null>('get_patient', { id: patientId }).then((p) => p ?? null, () => null) : Promise.resolve(null)),
    [patientId],
  );
  const patient = useRead(readPatient).data ?? null;
  const dateOfBirth = patient?.id === patientId ? (patient.date_of_birth ?? null) : null;
  useOnChange([patientId, dateOfBirth], () => setMode(dentitionForAge(ageFromBirth(dateOfBirth))), true);
  useOnChange([patientId], () => {
    setPrefill(null);
    setItems(null);
    setFindings([]);
  });

  const toothByItem = useMemo(() => {
    const map = new Map<string, number>();
    for (const f of findings) if (f.treatment_item_id) map.set(f.treatment_item_id, f.tooth_fdi);
    return map;
  }, [findings]);

  return (
    <div className="space-y-4">
      <header>
        <h1 className="text-2xl font-bold text-gray-900 dark:text-gray-100">{t('nav.odontogram')}</h1>
        <p className="text-sm text-gray-600 dark:text-gray-400">{t('dental.odontogramSubtitle')}</p>
      </header>

      <div className="card flex flex-wrap items-end gap-4 p-4">
        <div className="min-w-64 flex-1">
          {patientsState === 'loading' && (
            <SkeletonRegion>
              <Skeleton className="h-10 w-full" />
            </SkeletonRegion>
          )}
          {patientsState === 'ready' && (
            <PatientSelect
              value={patientId}
              onChange={setPatientId}
              label={t('dental.selectPatient')}
              placeholder={t('dental.selectPatient')}
              groupOf={charted ? (p) => (charted.has(p.id) ? 'charted' : 'uncharted') : undefined}
              groupOrder={charted ? ['charted', 'uncharted'] : undefined}
              groupLabel={(g) => t(g === 'charted' ? 'dental.groupCharted' : 'dental.groupUncharted')}
            />
          )}
        </div>
        {patientId && (
          <div role="group" aria-label={t('dental.dentitionModeLabel')} className="flex items-center gap-1">
            <span className="mr-2 text-sm font-medium">{t('dental.dentitionModeLabel')}</span>
            {DENTITION_MODES.map((m) => (
              <button
                key={m}
                type="button"
                aria-pressed={mode === m}
                className={mode === m ? 'btn-primary' : 'btn-secondary'}
                onClick={() => setMode(m)}
              >
                {t(MODE_LABEL[m])}
              </button>
            ))}
          </div>
        )}
      </div>

      {!patientId ? (
        <p className="text-sm text-gray-600 dark:text-gray-400">{t('dental.selectPatientHint')}</p>
      ) : (
        <>
          <Section title={t('nav.odontogram')}>
            <ToothChart
              patientId={patientId}
              mode={mode}
              onModeChange={setMode}
              items={items}
              onPlanFromFinding={setPrefill}
              onFindings={setFindings}
              numbering={toothNumbering}
              refreshKey={chartRefresh}
            />
          </Section>
          <Section title={t('dental.perio')}>
            <PerioChart patientId={patientId} numbering={toothNumbering} />
          </Section>
          <Section title={t('dental.treatment')}>
            <TreatmentPlanSection
              patientId={patientId}
              prefill={prefill}
              onPrefillUsed={() => {
                setPrefill(null);
                setChartRefresh((n) => n + 1);
              }}
              onItems={setItems}
              toothByItem={toothByItem}
              numbering={toothNumbering}
            />
          </Section>
          <Section title={t('dental.labRecall')}>
            <LabRecallSection patientId={patientId} />
          </Section>
          <Section title={t('dental.imaging')}>
            <ImagingSection patientId={patientId} />
          </Section>
        </>
      )}
    </div>
  );
}

export default OdontogramPage;
