// The recall lookup: the patients who received stock from a batch number, or,
// for products not tracked by batch, a product between two dates. It keeps
// an answer that found nobody apart from a lookup that failed.
import { useState } from 'react';
import { useRead } from '../../lib/useRead';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { Pager, paginate } from '../../components/pagination';
import { TableScroll } from '../../components/TableScroll';
import { useToast } from '../../components/Toast';
import { useLanguage } from '../../i18n/LanguageProvider';
import { pluralize } from '../../i18n/lookup';
import { commandExists, invokeCommand } from '../../lib/commands';
import { formatListDate } from '../../i18n/dates';
import { formatQuantity } from '../../lib/quantity';
import {
  RECALL_PAGE_SIZE,
  affectedPatients,
  exposureRow,
  productUseRow,
  type LotExposure,
  type ProductUse,
  type RecallRow,
} from './lotsLogic';
import type { InventoryItem } from '../../lib/types/inventory';
import { errorText } from '../../lib/errorText';
import { DateField } from '../../components/DateField';

const PRODUCT_COMMAND = 'get_material_usage_traceability';
const readProductMode = () => commandExists(PRODUCT_COMMAND);

type Mode = 'lot' | 'item';
type ProductSearch = { itemId: string; dateFrom: string; dateTo: string };
type Failed = { mode: 'lot'; lotNumber: string } | { mode: 'item'; search: ProductSearch };

const inputClass = 'rounded-md border border-gray-300 px-3 py-2 text-sm dark:border-gray-700 dark:bg-gray-800';

export function RecallPanel() {
  const { t, language } = useLanguage();
  const toast = useToast();
  const [mode, setMode] = useState<Mode>('lot');
  const [lotNumber, setLotNumber] = useState('');
  const [product, setProduct] = useState<ProductSearch>({ itemId: '', dateFrom: '', dateTo: '' });
  const [products, setProducts] = useState<InventoryItem[] | null>(null);
  const [rows, setRows] = useState<RecallRow[] | null>(null);
  const [failed, setFailed] = useState<Failed | null>(null);
  const [running, setRunning] = useState(false);
  const [page, setPage] = useState(0);

  // The product search needs a report of the billing side; its mode is offered
  // only by a core that has it.
  const productMode = useRead(readProductMode).data ?? false;

  const choose = async (next: Mode) => {
    if (next === mode) return;
    setMode(next);
    setRows(null);
    setFailed(null);
    setPage(0);
    if (next === 'item' && products === null) {
      try {
        setProducts((await invokeCommand<InventoryItem[]>('get_inventory_items')) ?? []);
      } catch {
        toast.error(t('common.error'), t('inventory.recallItemsFailed'));
      }
    }
  };

  const run = async (request: Failed) => {
    if (running) return;
    setRunning(true);
    try {
      const found =
        request.mode === 'lot'
          ? ((await invokeCommand<LotExposure[]>('get_lot_exposures', { lotNumber: request.lotNumber })) ?? []).map(exposureRow)
          : ((await invokeCommand<ProductUse[]>(PRODUCT_COMMAND, request.search)) ?? []).map(productUseRow);
      setRows(found);
      setFailed(null);
      setPage(0);
    } catch (error) {
      setRows(null);
      setFailed(request);
      toast.error(t('common.error'), errorText(error));
    } finally {
      setRunning(false);
    }
  };
  const searchLot = () => {
    if (lotNumber.trim() !== '') void run({ mode: 'lot', lotNumber: lotNumber.trim() });
  };
  const productReady = product.itemId !== '' && product.dateFrom !== '' && product.dateTo !== '';

  const shown = paginate(rows ?? [], RECALL_PAGE_SIZE, page);
  const modeButton = (m: Mode, label: string) => (
    <button
      type="button"
      className={`${mode === m ? 'btn-primary' : 'btn-outline'} px-3 py-1 text-sm`}
      aria-pressed={mode === m}
      onClick={() => void choose(m)}
    >
      {label}
    </button>
  );
  return (
    <section className="card space-y-4 p-4" aria-labelledby="recall-title">
      <div>
        <h2 id="recall-title" className="text-lg font-semibold">
          {t('inventory.recallTitle')}
        </h2>
        <p className="text-sm text-gray-600 dark:text-gray-400">{t('inventory.recallHelp')}</p>
      </div>
      <div role="group" aria-label={t('inventory.recallModeLabel')} className="flex gap-2">
        {modeButton('lot', t('inventory.recallByLot'))}
        {productMode && modeButton('item', t('inventory.recallByItem'))}
      </div>
      {mode === 'lot' ? (
        <div className="flex flex-wrap items-end gap-2">
          <label className="flex flex-col text-sm">
            <span className="mb-1 font-medium text-gray-700 dark:text-gray-300">{t('inventory.lotNumber')}</span>
            <input
              className={`w-64 ${inputClass}`}
              value={lotNumber}
              onChange={(e) => setLotNumber(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') searchLot();
              }}
            />
          </label>
          <button type="button" className="btn-primary" disabled={running || lotNumber.trim() === ''} onClick={searchLot}>
            {t('inventory.recallSearch')}
          </button>
        </div>
      ) : (
        <div className="flex flex-wrap items-end gap-2">
          <label className="flex flex-col text-sm">
            <span className="mb-1 font-medium text-gray-700 dark:text-gray-300">{t('inventory.item')}</span>
            <select className={inputClass} value={product.itemId} onChange={(e) => setProduct((p) => ({ ...p, itemId: e.target.value }))}>
              <option value="">{t('inventory.recallPickItem')}</option>
              {(products ?? []).map((i) => (
                <option key={i.id} value={i.id}>
                  {i.name}
                </option>
              ))}
            </select>
          </label>
          <label className="flex flex-col text-sm">
            <span className="mb-1 font-medium text-gray-700 dark:text-gray-300">{t('inventory.recallFrom')}</span>
            <DateField className={inputClass} value={product.dateFrom} onChange={(iso) => setProduct((p) => ({ ...p, dateFrom: iso }))} />
          </label>
          <label className="flex flex-col text-sm">
            <span className="mb-1 font-medium text-gray-700 dark:text-gray-300">{t('inventory.recallTo')}</span>
            <DateField className={inputClass} value={product.dateTo} onChange={(iso) => setProduct((p) => ({ ...p, dateTo: iso }))} />
          </label>
          <button type="button" className="btn-primary" disabled={running || !productReady} onClick={() => void run({ mode: 'item', search: product })}>
            {t('inventory.recallSearch')}
          </button>
        </div>
      )}
      {failed !== null && (
        <LoadFailedNotice
          message={t(failed.mode === 'lot' ? 'inventory.recallSearchFailed' : 'inventory.recallItemSearchFailed')}
          onRetry={() => void run(failed)}
        />
      )}
      {rows !== null && rows.length === 0 && (
        <p className="text-sm text-gray-600 dark:text-gray-400">
          {t(mode === 'lot' ? 'inventory.recallNoExposures' : 'inventory.recallNoItemExposures')}
        </p>
      )}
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
                    <td className="whitespace-nowrap px-3 py-2">{formatListDate(r.date, language)}</td>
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
