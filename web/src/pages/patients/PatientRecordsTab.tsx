// The patient chart's Records tab: the patient's clinical notes, newest first.

import { useState } from 'react';
import { Pager, paginate } from '../../components/pagination';
import { formatListDate } from '../../i18n/dates';
import { useLanguage } from '../../i18n/LanguageProvider';
import { recordTypeLabel } from '../../i18n/statusLabels';
import { RECORD_TYPE_TONE } from '../../components/recordTypeTone';
import { shownNoteContent, shownNoteTitle } from '../../lib/records/recordTemplate.service';
import { useOnChange } from '../../lib/useOnChange';

export const NOTE_PAGE_SIZE = 10;

export type PatientRecord = { id: string; record_type: string; title: string; content: string; created_at: string };

export function PatientRecordsTab({ patientId, records }: { patientId: string; records: readonly PatientRecord[] }) {
  const { t, language } = useLanguage();
  const [page, setPage] = useState(0);
  useOnChange([patientId], () => setPage(0));
  const shown = paginate(records, NOTE_PAGE_SIZE, page);
  return (
    <section className="space-y-4">
      <h2 className="text-lg font-semibold">{t('patients.records')}</h2>
      {records.length === 0 ? (
        <p className="text-sm text-gray-500">{t('patients.noRecords')}</p>
      ) : (
        <ul className="space-y-3">
          {shown.items.map((r) => (
            <li key={r.id} className="card p-4">
              <div className="flex flex-wrap items-center gap-2">
                <span className={`rounded-full px-2 py-0.5 text-xs font-medium ${RECORD_TYPE_TONE[r.record_type] ?? 'bg-gray-100 text-gray-700'}`}>
                  {recordTypeLabel(t, r.record_type)}
                </span>
                <span className="font-medium">{shownNoteTitle(t, r.title)}</span>
                <span className="text-xs text-gray-500">{formatListDate(r.created_at, language)}</span>
              </div>
              <p className="mt-2 whitespace-pre-line text-sm">{shownNoteContent(t, r.content)}</p>
            </li>
          ))}
        </ul>
      )}
      <Pager page={shown.page} pageCount={shown.pageCount} onPageChange={setPage} label={t('patients.notePages')} />
    </section>
  );
}
