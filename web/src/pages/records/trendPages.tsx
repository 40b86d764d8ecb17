// The shared start of the trend pages: the selected patient (from the
// `patient` query parameter or the selector, which searches the core as
// staff type), that patient's own row, and that patient's records, of which
// only the latest request's answer is applied.

import { useCallback, useEffect, useState } from 'react';
import { useSearchParams } from 'react-router';
import { useLatestOnly } from '../../components/useLatestOnly';
import { invokeCommand } from '../../lib/commands';
import type { Patient } from '../../lib/types/patients';
import type { TrendRecord } from './trends';

export function usePatientRecords() {
  const [params, setParams] = useSearchParams();
  const queryPatient = params.get('patient') ?? '';
  const [patient, setPatient] = useState<Patient | null>(null);
  const [patientsFailed, setPatientsFailed] = useState(false);
  const [records, setRecords] = useState<TrendRecord[]>([]);
  const [recordsLoading, setRecordsLoading] = useState(false);
  const [recordsFailed, setRecordsFailed] = useState(false);
  const begin = useLatestOnly();

  const [patientId, setPatientId] = useState(queryPatient);
  const beginPatient = useLatestOnly();
  const loadPatients = useCallback(async () => {
    const isLatest = beginPatient();
    if (!patientId) {
      setPatient(null);
      return;
    }
    try {
      const found = await invokeCommand<Patient | null>('get_patient', { id: patientId });
      if (!isLatest()) return;
      setPatient(found ?? null);
      setPatientsFailed(false);
    } catch {
      if (isLatest()) setPatientsFailed(true);
    }
  }, [beginPatient, patientId]);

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
