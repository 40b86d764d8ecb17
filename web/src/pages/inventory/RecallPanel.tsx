// The recall lookup: the patients who received stock from a batch number.
// It keeps an answer that found nobody apart from a lookup that failed.
import { useState } from 'react';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { Pager, paginate } from '../../components/pagination';
import { TableScroll } from '../../components/TableScroll';
import { useToast } from '../../components/Toast';
import { useLanguage } from '../../i18n/LanguageProvider';
import { pluralize } from '../../i18n/lookup';
import { invokeCommand } from '../../lib/commands';
import { formatQuantity } from '../../lib/quantity';
import { RECALL_PAGE_SIZE, affectedPatients, exposureRow, type LotExposure, type RecallRow } from './lotsLogic';

const errorMessage = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function RecallPanel() {
  const { t } = useLanguage();
  const toast = useToast();
  const [lotNumber, setLotNumber] = useState('');
  const [rows, setRows] = useState<RecallRow[] | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const [page, setPage] = useState(0);

  const search = async (text: string) => {
    const asked = text.trim();
    if (asked === '' || running) return;
    setRunning(true);
    try {
      const found = await invokeCommand<LotExposure[]>('get_lot_exposures', { lotNumber: asked });
      setRows((found ?? []).map(exposureRow));
      setFailed(null);
      setPage(0);
    } catch (error) {
      setRows(null);
      setFailed(asked);
      toast.error(t('common.error'), errorMessage(error));
    } finally {
      setRunning(false);
    }
  };

  const shown = paginate(rows ?? [], RECALL_PAGE_SIZE, page);
  return (
    <section className="card space-y-4 p-4" aria-labelledby="recall-title">
      <div>
        <h2 id="recall-title" className="text-lg font-semibold">
          {t('inventory.recallTitle')}
        </h2>
        <p className="text-sm text-gray-600 dark:text-gray-400">{t('inventory.recallHelp')}</p>
      </div>
      <div role="group" aria-label={t('inventory.recallModeLabel')} className="flex gap-2">
        <button type="button" className="btn-primary px-3 py-1 text-sm" aria-pressed="true">
          {t('inventory.recallByLot')}
        </button>
      </div>
      <div className="flex flex-wrap items-end gap-2">
        <label className="flex flex-col text-sm">
          <span className="mb-1 font-medium text-gray-700 dark:text-gray-300">{t('inventory.lotNumber')}</span>
          <input
            className="w-64 rounded-md border border-gray-300 px-3 py-2 text-sm dark:border-gray-700 dark:bg-gray-800"
            value={lotNumber}
            onChange={(e) => setLotNumber(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') void search(lotNumber);
            }}
          />
        </label>
        <button type="button" className="btn-primary" disabled={running || lotNumber.trim() === ''} onClick={() => void search(lotNumber)}>
          {t('inventory.recallSearch')}
        </button>
      </div>
      {failed !== null && <LoadFailedNotice message={t('inventory.recallSearchFailed')} onRetry={() => void search(failed)} />}
      {rows !== null && rows.length === 0 && <p className="text-sm text-gray-600 dark:text-gray-400">{t('inventory.recallNoExposures')}</p>}
      {rows !== null && rows.length > 0 && (
        <div className="space-y-2">
          <p className="text-sm font-medium" role="status">
            {pluralize(t, 'inventory.recallCount', affectedPatients(rows))}
          </p>
          <TableScroll label={t('inventory.recallTitle')}>
            <table className="min-w-full divide-y divide-gray-200 text-sm dark:divide-gray-800">
              <thead className="bg-gray-50 text-left text-xs font-semibold uppercase tracking-wide text-gray-600 dark:bg-gray-800/50 dark:text-gray-400">
                <tr>
                  <th scope="col" className="px-3 py-2">
                    {t('appointments.patient')}
                  </th>
                  <th scope="col" className="px-3 py-2">
                    {t('inventory.item')}
                  </th>
                  <th scope="col" className="px-3 py-2 text-right">
                    {t('inventory.recallQuantity')}
                  </th>
                  <th scope="col" className="px-3 py-2">
                    {t('inventory.recallUsedOn')}
                  </th>
                </tr>
              </thead>
              <tbody className="divide-y divide-gray-100 dark:divide-gray-800">
                {shown.items.map((r) => (
                  <tr key={r.key} data-testid="exposure">
                    <td className="px-3 py-2">{r.patientName || <span className="text-gray-500">{t('inventory.recallNoPatient')}</span>}</td>
                    <td className="px-3 py-2">{r.itemName}</td>
                    <td className="px-3 py-2 text-right">{formatQuantity(r.quantity)}</td>
                    <td className="px-3 py-2">{r.date}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </TableScroll>
          {shown.hasPages && <Pager page={shown.page} pageCount={shown.pageCount} onPageChange={setPage} label={t('inventory.recallPagination')} />}
        </div>
      )}
    </section>
  );
}
