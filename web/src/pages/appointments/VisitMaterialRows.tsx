// The parts the completion and materials-summary dialogs share: the read-only
// plan, and the editable rows of materials used and other expenses.

import { useId } from 'react';
import { Trash2 } from 'lucide-react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { formatMoney } from '../../i18n/money';
import { formatQuantity, isMeasuredUnit, quantityWithUnit } from '../../lib/quantity';
import { inputClass } from '../../components/Modal';
import { fillPlaceholders } from '../../i18n/lookup';
import {
  blankMaterialRow,
  lineTotal,
  newRowId,
  rowQuantity,
  unattributedItems,
  type ExpenseRow,
  type MaterialRow,
  type PlannedMaterial,
  type StockItem,
  type UnattributedMaterial,
} from './completion';

export type ItemOption = StockItem & { is_active?: number | null };

export function SectionTitle({ children }: { children: React.ReactNode }) {
  return <h3 className="text-sm font-semibold uppercase tracking-wide text-gray-700 dark:text-gray-300">{children}</h3>;
}

export function MoneyLine({ label, amount, strong, sign }: { label: string; amount: number; strong?: boolean; sign?: '+' | '-' }) {
  const { language } = useLanguage();
  return (
    <div className={`flex justify-between gap-4 text-sm ${strong ? 'font-semibold' : ''}`}>
      <span>{label}</span>
      <span className="tabular-nums">
        {sign ? `${sign} ` : ''}
        {formatMoney(amount, language)}
      </span>
    </div>
  );
}

/** The visit's plan, read only, with its total. */
export function PlannedMaterialsList({ planned, total }: { planned: readonly PlannedMaterial[]; total: number }) {
  const { t, language } = useLanguage();
  if (planned.length === 0) return null;
  return (
    <section className="space-y-2">
      <SectionTitle>{t('completion.plannedMaterials')}</SectionTitle>
      <ul className="space-y-1 rounded-md bg-gray-50 p-3 text-sm dark:bg-gray-800">
        {planned.map((p) => (
          <li key={p.id} className="flex justify-between gap-4">
            <span>
              {p.item_name} x {quantityWithUnit(t, p.quantity_planned, p.item_unit)}
            </span>
            <span className="tabular-nums">{formatMoney(p.line_cost, language)}</span>
          </li>
        ))}
      </ul>
      <MoneyLine label={t('completion.plannedTotal')} amount={total} strong />
    </section>
  );
}

/** An editor's heading with its Add button, then its rows or the line saying there are none. */
function RowsSection({ title, addLabel, emptyText, count, disabled, onAdd, children }: { title: string; addLabel: string; emptyText: string; count: number; disabled?: boolean; onAdd: () => void; children: React.ReactNode }) {
  return (
    <div className="space-y-2">
      <div className="flex items-center justify-between gap-2">
        <SectionTitle>{title}</SectionTitle>
        <button type="button" className="btn-outline px-2 py-1 text-xs" disabled={disabled} onClick={onAdd}>
          {addLabel}
        </button>
      </div>
      {count === 0 ? <p className="text-sm text-gray-600 dark:text-gray-400">{emptyText}</p> : <ul className="space-y-2">{children}</ul>}
    </div>
  );
}

/** A row's field: a small label over its input. */
function RowInput({ id, label, ...input }: { id: string; label: string } & React.InputHTMLAttributes<HTMLInputElement>) {
  return (
    <div>
      <label className="text-xs text-gray-600 dark:text-gray-400" htmlFor={id}>
        {label}
      </label>
      <input id={id} className={inputClass()} {...input} />
    </div>
  );
}

/** The bin at the end of a row; its name says which row it removes. */
function RemoveRowButton({ name, disabled, onRemove }: { name: string; disabled?: boolean; onRemove: () => void }) {
  const { t } = useLanguage();
  return (
    <button
      type="button"
      className="mb-1 rounded p-1 text-red-700 hover:bg-red-50 dark:text-red-300 dark:hover:bg-red-950"
      aria-label={`${t('common.remove')}: ${name}`}
      title={t('common.remove')}
      disabled={disabled}
      onClick={onRemove}
    >
      <Trash2 aria-hidden="true" className="h-4 w-4" />
    </button>
  );
}

/** Material rows: an item, its quantity (whole pieces unless the unit is
 *  measured), its unit cost and the line total. */
export function MaterialRowsEditor({
  rows,
  onChange,
  items,
  itemMap,
  disabled,
}: {
  rows: readonly MaterialRow[];
  onChange: (rows: MaterialRow[]) => void;
  items: readonly ItemOption[];
  itemMap: ReadonlyMap<string, StockItem>;
  disabled?: boolean;
}) {
  const { t, language } = useLanguage();
  const ids = useId();
  const update = (id: string, patch: Partial<MaterialRow>) => onChange(rows.map((r) => (r.id === id ? { ...r, ...patch } : r)));
  const choose = (id: string, itemId: string) => {
    const item = itemMap.get(itemId);
    update(id, item ? { item_id: itemId, unit_cost: String(item.cost_per_unit) } : { item_id: itemId });
  };
  return (
    <RowsSection
      title={t('completion.actualMaterials')}
      addLabel={t('completion.addMaterial')}
      emptyText={t('completion.noMaterials')}
      count={rows.length}
      disabled={disabled}
      onAdd={() => onChange([...rows, blankMaterialRow()])}
    >
      {rows.map((row, index) => {
        const unit = itemMap.get(row.item_id)?.unit;
        const base = `${ids}-m${index}`;
        return (
          <li key={row.id} className="grid grid-cols-[minmax(0,1fr)_4.5rem_5.5rem_5.5rem_auto] items-end gap-2">
            <div>
              <label className="sr-only" htmlFor={`${base}-item`}>
                {t('completion.item')}
              </label>
              <select id={`${base}-item`} className={inputClass()} value={row.item_id} disabled={disabled} onChange={(e) => choose(row.id, e.target.value)}>
                <option value="">{t('completion.selectItem')}</option>
                {items
                  .filter((i) => i.is_active !== 0 || i.id === row.item_id)
                  .map((i) => (
                    <option key={i.id} value={i.id}>
                      {i.name} ({formatQuantity(i.quantity_in_stock)} {t('inventory.inStock')})
                    </option>
                  ))}
              </select>
            </div>
            <RowInput
              id={`${base}-qty`}
              label={t('completion.quantity')}
              type="number"
              min={0}
              step={isMeasuredUnit(unit) ? 0.01 : 1}
              value={row.quantity}
              disabled={disabled}
              onChange={(e) => update(row.id, { quantity: e.target.value })}
              onBlur={() => {
                // A piece count shows the whole number that will be recorded.
                const counted = rowQuantity(row, unit);
                if (Number.isFinite(counted) && String(counted) !== row.quantity.trim()) update(row.id, { quantity: String(counted) });
              }}
            />
            <RowInput
              id={`${base}-cost`}
              label={t('completion.unitCost')}
              type="number"
              min={0}
              step={0.01}
              value={row.unit_cost}
              disabled={disabled}
              onChange={(e) => update(row.id, { unit_cost: e.target.value })}
            />
            <p className="pb-2 text-right text-sm tabular-nums" aria-label={t('completion.lineTotal')}>
              {formatMoney(lineTotal(row, itemMap), language)}
            </p>
            <RemoveRowButton
              name={itemMap.get(row.item_id)?.name ?? t('completion.item')}
              disabled={disabled}
              onRemove={() => onChange(rows.filter((r) => r.id !== row.id))}
            />
          </li>
        );
      })}
    </RowsSection>
  );
}

/** Other expenses: a description and an amount. */
export function ExpenseRowsEditor({ rows, onChange, disabled }: { rows: readonly ExpenseRow[]; onChange: (rows: ExpenseRow[]) => void; disabled?: boolean }) {
  const { t } = useLanguage();
  const ids = useId();
  const update = (id: string, patch: Partial<ExpenseRow>) => onChange(rows.map((r) => (r.id === id ? { ...r, ...patch } : r)));
  return (
    <RowsSection
      title={t('completion.otherExpenses')}
      addLabel={t('completion.addExpense')}
      emptyText={t('completion.noExpenses')}
      count={rows.length}
      disabled={disabled}
      onAdd={() => onChange([...rows, { id: newRowId(), description: '', amount: '0' }])}
    >
      {rows.map((row, index) => {
        const base = `${ids}-e${index}`;
        return (
          <li key={row.id} className="grid grid-cols-[minmax(0,1fr)_7rem_auto] items-end gap-2">
            <RowInput
              id={`${base}-desc`}
              label={t('completion.description')}
              value={row.description}
              disabled={disabled}
              onChange={(e) => update(row.id, { description: e.target.value })}
            />
            <RowInput
              id={`${base}-amount`}
              label={t('completion.amount')}
              type="number"
              min={0}
              step={0.01}
              value={row.amount}
              disabled={disabled}
              onChange={(e) => update(row.id, { amount: e.target.value })}
            />
            <RemoveRowButton
              name={row.description.trim() || t('completion.otherExpenses')}
              disabled={disabled}
              onRemove={() => onChange(rows.filter((r) => r.id !== row.id))}
            />
          </li>
        );
      })}
    </RowsSection>
  );
}

/** The warning after material came off the shelf with no batch to account for it. */
export function warnUnattributed(
  toast: { warning: (title: string, message?: string) => unknown },
  t: (key: string) => string,
  list: readonly UnattributedMaterial[] | null | undefined,
) {
  if (!list || list.length === 0) return;
  toast.warning(t('completion.unattributedTitle'), fillPlaceholders(t('appointments.unattributedBody'), { items: unattributedItems(list) }));
}
