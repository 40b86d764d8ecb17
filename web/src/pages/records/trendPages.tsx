// The shared start of the trend pages: the patient list, the selected
// patient (from the `patient` query parameter or the selector) and that
// patient's records, of which only the latest request's answer is applied.

import { useCallback, useEffect, useState } from 'react';
import { useSearchParams } from 'react-router';
import { useLatestOnly } from '../../components/useLatestOnly';
import { invokeCommand } from '../../lib/commands';
import type { Patient } from '../../lib/types/patients';
import type { TrendRecord } from './trends';

export function usePatientRecords() {
  const [params, setParams] = useSearchParams();
  const queryPatient = params.get('patient') ?? '';
  const [patients, setPatients] = useState<Patient[]>([]);
  const [patientsFailed, setPatientsFailed] = useState(false);
  const [patientId, setPatientId] = useState(queryPatient);
  const [records, setRecords] = useState<TrendRecord[]>([]);
  const [recordsLoading, setRecordsLoading] = useState(false);
  const [recordsFailed, setRecordsFailed] = useState(false);
  const begin = useLatestOnly();

  const loadPatients = useCallback(async () => {
    try {
      setPatients((await invokeCommand<Patient[] | null>('get_all_patients')) ?? []);
      setPatientsFailed(false);
    } catch {
      setPatientsFailed(true);
    }
  }, []);

  useEffect(() => {
    void loadPatients();
  }, [loadPatients]);

  useEffect(() => {
    if (queryPatient) setPatientId(queryPatient);
  }, [queryPatient]);

  const loadRecords = useCallback(async () => {
    const isLatest = begin();
    setRecords([]);
    if (!patientId) {
      setRecordsLoading(false);
      return;
    }
    setRecordsLoading(true);
    try {
      const list = (await invokeCommand<TrendRecord[] | null>('get_records_by_patient', { patientId })) ?? [];
      if (!isLatest()) return;
      setRecords(list);
      setRecordsFailed(false);
    } catch {
      if (isLatest()) setRecordsFailed(true);
    } finally {
      if (isLatest()) setRecordsLoading(false);
    }
  }, [begin, patientId]);

  useEffect(() => {
    void loadRecords();
  }, [loadRecords]);

  const choosePatient = (id: string) => {
    setPatientId(id);
    const next = new URLSearchParams(params);
    if (id) next.set('patient', id);
    else next.delete('patient');
    setParams(next, { replace: true });
  };

  return {
    patients,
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
