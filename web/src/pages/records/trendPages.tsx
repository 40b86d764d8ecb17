// The shared start of the trend pages: the selected patient (from the
// `patient` query parameter or the selector, which searches the core as
// staff type), that patient's own row, and that patient's records, of which
// only the latest request's answer is applied.

import { useCallback, useState } from 'react';
import { useSearchParams } from 'react-router';
import { useLatestOnly } from '../../components/useLatestOnly';
import { invokeCommand } from '../../lib/commands';
import type { Patient } from '../../lib/types/patients';
import type { TrendRecord } from './trends';
import { useOnChange } from '../../lib/useOnChange';
import { useRead } from '../../lib/useRead';

export function usePatientRecords() {
  const [params, setParams] = useSearchParams();
  const queryPatient = params.get('patient') ?? '';
  const [patient, setPatient] = useState<Patient | null>(null);
  const [patientsFailed, setPatientsFailed] = useState(false);
  const [records, setRecords] = useState<TrendRecord[]>([]);
  const [recordsFailed, setRecordsFailed] = useState(false);
  const begin = useLatestOnly();

  const [patientId, setPatientId] = useState(queryPatient);
  const beginPatient = useLatestOnly();
  useOnChange([patientId], () => {
    if (!patientId) setPatient(null);
  });
  const readPatient = useCallback(async () => {
    const isLatest = beginPatient();
    if (!patientId) return;
    try {
      const found = await invokeCommand<Patient | null>('get_patient', { id: patientId });
      if (!isLatest()) return;
      setPatient(found ?? null);
      setPatientsFailed(false);
    } catch {
      if (isLatest()) setPatientsFailed(true);
    }
  }, [beginPatient, patientId]);

  const loadPatients = useRead(readPatient).reload;

  useOnChange([queryPatient], () => {
    if (queryPatient) setPatientId(queryPatient);
  });

  // Another patient's records never show while this one's are read.
  useOnChange([patientId], () => setRecords([]));
  const readRecords = useCallback(async () => {
    const isLatest = begin();
    if (!patientId) return;
    try {
      const list = (await invokeCommand<TrendRecord[] | null>('get_records_by_patient', { patientId })) ?? [];
      if (!isLatest()) return;
      setRecords(list);
      setRecordsFailed(false);
    } catch {
      if (isLatest()) setRecordsFailed(true);
    }
  }, [begin, patientId]);
  const recordsRead = useRead(readRecords);
  const recordsLoading = !!patientId && (recordsRead.loading || recordsRead.reloading);
  const loadRecords = () => {
    setRecords([]);
    return recordsRead.reload();
  };

  const choosePatient = (id: string) => {
    setPatientId(id);
    const next = new URLSearchParams(params);
    if (id) next.set('patient', id);
    else next.delete('patient');
    setParams(next, { replace: true });
  };

  return {
    patient,
    patientsFailed,
    loadPatients,
    patientId,
    choosePatient,
    records,
    recordsLoading,
    recordsFailed,
    loadRecords,
  };
}
