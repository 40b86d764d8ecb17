// The database health panel: the live database's structure, its integrity,
// the row count of every table, and optimising the file.

import { useState } from 'react';
import { useToast } from '../../../components/Toast';
import { useLanguage } from '../../../i18n/LanguageProvider';
import { translateCoreError } from '../../../i18n/coreErrors';
import { fillPlaceholders } from '../../../i18n/lookup';
import { invokeCommand } from '../../../lib/commands';
import { errorText } from '../../../lib/errorText';
import { Section } from '../BrandingTabs';
import { integritySound } from './backupModel';

type HealthReport = {
  is_healthy: boolean;
  total_tables: number;
  missing_tables: string[];
  total_indexes: number;
  missing_indexes: string[];
  database_size_kb: number;
  error_message?: string | null;
};
type TableCount = { name: string; row_count: number };
type Busy = 'health' | 'integrity' | 'tables' | 'optimize' | null;

export function DatabaseHealthPanel() {
  const { t, language } = useLanguage();
  const toast = useToast();
  const [busy, setBusy] = useState<Busy>(null);
  const [report, setReport] = useState<HealthReport | null>(null);
  const [integrity, setIntegrity] = useState<string | null>(null);
  const [tables, setTables] = useState<TableCount[] | null>(null);
  const number = (n: number) => n.toLocaleString(language === 'es' ? 'es-MX' : 'en-US');

  const act = async (which: Exclude<Busy, null>, work: () => Promise<void>) => {
    if (busy) return;
    setBusy(which);
    try {
      await work();
    } catch (failure) {
      toast.error(t('common.error'), translateCoreError(errorText(failure)));
    } finally {
      setBusy(null);
    }
  };

  const checkHealth = () => act('health', async () => setReport(await invokeCommand<HealthReport>('get_database_health')));
  const runIntegrity = () => act('integrity', async () => setIntegrity(await invokeCommand<string>('run_integrity_check')));
  const readTables = () => act('tables', async () => setTables(await invokeCommand<TableCount[]>('get_table_statistics')));
  const optimize = () =>
    act('optimize', async () => {
      await invokeCommand('optimize_database');
      toast.success(t('dbHealth.optimized'));
      setReport(await invokeCommand<HealthReport>('get_database_health'));
    });

  return (
    <Section title={t('dbHealth.title')} description={t('dbHealth.help')}>
      <div className="flex flex-wrap gap-2">
        <button type="button" className="btn-outline" disabled={busy !== null} onClick={() => void checkHealth()}>{t('dbHealth.check')}</button>
        <button type="button" className="btn-outline" disabled={busy !== null} onClick={() => void runIntegrity()}>{t('dbHealth.integrity')}</button>
        <button type="button" className="btn-outline" disabled={busy !== null} onClick={() => void readTables()}>{t('dbHealth.tables')}</button>
        <button type="button" className="btn-outline" disabled={busy !== null} onClick={() => void optimize()}>
          {busy === 'optimize' ? t('dbHealth.optimizing') : t('dbHealth.optimize')}
        </button>
      </div>
      <p className="mt-2 text-xs text-gray-500">{t('dbHealth.optimizeHelp')}</p>
      <div className="mt-3 space-y-3 text-sm" data-testid="db-health-results">
        {report && (
          <div>
            <p className={`font-medium ${report.is_healthy ? 'text-green-700 dark:text-green-400' : 'text-red-700 dark:text-red-400'}`}>
              {t(report.is_healthy ? 'dbHealth.sound' : 'dbHealth.problems')}
            </p>
            <p className="text-gray-600 dark:text-gray-400">
              {[
                fillPlaceholders(t('dbHealth.tableCount'), { n: number(report.total_tables) }),
                fillPlaceholders(t('dbHealth.indexCount'), { n: number(report.total_indexes) }),
                fillPlaceholders(t('dbHealth.sizeKb'), { n: number(report.database_size_kb) }),
              ].join(' · ')}
            </p>
            {report.missing_tables.length > 0 && <p className="text-red-700 dark:text-red-400">{`${t('dbHealth.missingTables')}: ${report.missing_tables.join(', ')}`}</p>}
            {report.missing_indexes.length > 0 && <p className="text-amber-700 dark:text-amber-400">{`${t('dbHealth.missingIndexes')}: ${report.missing_indexes.join(', ')}`}</p>}
            {report.error_message && <p className="text-red-700 dark:text-red-400">{translateCoreError(report.error_message)}</p>}
          </div>
        )}
        {integrity !== null && (
          <div>
            <h3 className="font-medium">{t('dbHealth.integrityHeading')}</h3>
            <p className={integritySound(integrity) ? 'text-green-700 dark:text-green-400' : 'text-red-700 dark:text-red-400'}>
              {t(integritySound(integrity) ? 'dbHealth.noCorruption' : 'dbHealth.corruption')}
            </p>
            <pre className="mt-1 overflow-x-auto whitespace-pre-wrap rounded-md bg-gray-100 p-2 text-xs dark:bg-gray-800">{integrity}</pre>
          </div>
        )}
        {tables && (
          <div>
            <h3 className="font-medium">{t('dbHealth.tablesHeading')}</h3>
            {tables.length === 0 ? (
              <p className="text-gray-500">{t('dbHealth.noTables')}</p>
            ) : (
              <ul className="mt-1 max-h-64 overflow-y-auto rounded-md border border-gray-200 dark:border-gray-700">
                {tables.map((row) => (
                  <li key={row.name} className="flex justify-between gap-4 px-2 py-1 odd:bg-gray-50 dark:odd:bg-gray-800/50">
                    <span className="font-mono text-xs">{row.name}</span>
                    {row.row_count < 0 ? <span className="text-red-700 dark:text-red-400">{t('dbHealth.unreadable')}</span> : <span className="tabular-nums">{number(row.row_count)}</span>}
                  </li>
                ))}
              </ul>
            )}
          </div>
        )}
      </div>
    </Section>
  );
}
