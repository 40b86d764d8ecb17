// The tooth chart: the patient's open findings drawn per tooth, and the panel
// that charts, clears and links the findings of the selected tooth.

import { useCallback, useMemo, useRef, useState } from 'react';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { Skeleton, SkeletonRegion } from '../../components/Skeleton';
import { useConfirmDialog } from '../../components/ConfirmDialog';
import { useToast } from '../../components/Toast';
import { useLatestOnly } from '../../components/useLatestOnly';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders } from '../../i18n/lookup';
import { contrastTextColor } from '../../lib/branding';
import { useSyncedData } from '../../state/SyncedData';
import {
  deleteDentalCondition,
  getDentalConditions,
  linkDentalConditionTreatment,
  setDentalCondition,
  type Finding,
  type PlanItem,
} from './dental.service';
import {
  CONDITION_CODES,
  chartRows,
  conditionColor,
  conflictingTeeth,
  isChartable,
  openFindingsOfTooth,
  shownFinding,
  teethOutsideDrawing,
  type DentitionMode,
} from './odontogram.helpers';
import { displayToothNumber, toothName } from '../../lib/dental/toothNames';
import { itemsForTooth } from './treatmentPlan';
import { errorText } from '../../lib/errorText';
import { useLatest } from '../../lib/useLatest';
import { useOnChange } from '../../lib/useOnChange';
import { useRead } from '../../lib/useRead';

export type PlanPrefill = { conditionId: string; toothFdi: number; surface: string | null };

const SURFACE_LETTERS = ['M', 'O', 'D', 'B', 'L'];

function Badge({ code, label }: { code: string | null; label: string }) {
  const color = code ? conditionColor(code) : 'transparent';
  return (
    <span
      aria-hidden="true"
      className="flex h-6 min-w-6 items-center justify-center rounded px-1 text-xs font-bold"
      style={{ backgroundColor: color, color: code ? contrastTextColor(color) : 'transparent' }}
    >
      {label}
    </span>
  );
}

export function ToothChart({
  patientId,
  mode,
  onModeChange,
  items,
  onPlanFromFinding,
  onFindings,
  numbering,
  refreshKey,
}: {
  patientId: string;
  mode: DentitionMode;
  onModeChange: (mode: DentitionMode) => void;
  items: PlanItem[] | null;
  onPlanFromFinding: (prefill: PlanPrefill) => void;
  onFindings: (findings: Finding[]) => void;
  numbering: string;
  /** A change of this value reloads the findings (a link made elsewhere on the page). */
  refreshKey?: number;
}) {
  const { t } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirmDialog();
  const begin = useLatestOnly();
  const [findings, setFindings] = useState<Finding[]>([]);
  const [loadFailed, setLoadFailed] = useState(false);
  const [selected, setSelected] = useState<number | null>(null);
  const [lossCode, setLossCode] = useState<'missing' | 'extract' | null>(null);
  const [surfaces, setSurfaces] = useState<string[]>([]);
  const [note, setNote] = useState('');
  const [busy, setBusy] = useState(false);
  const buttons = useRef(new Map<number, HTMLButtonElement>());
  const onFindingsRef = useLatest(onFindings);

  const show = (fdi: number) => displayToothNumber(fdi, numbering);
  const conditionName = (code: string) => t(`dental.condition.${code}`, code);
  const mark = (code: string) => t(`dental.conditionMark.${code}`, code);

  const readFindings = useCallback(async () => {
    const isLatest = begin();
    try {
      const rows = await getDentalConditions(patientId);
      if (!isLatest()) return;
      setFindings(rows);
      setLoadFailed(false);
      onFindingsRef.current(rows);
    } catch {
      if (!isLatest()) return;
      setFindings([]);
      setLoadFailed(true);
      onFindingsRef.current([]);
    }
  }, [begin, onFindingsRef, patientId]);
  // A new patient reads afresh; a new refresh key from the page reads again.
  const findingsRead = useRead(readFindings, refreshKey);
  const loading = findingsRead.loading || findingsRead.reloading;
  const load = findingsRead.reload;

  useSyncedData('dental_condition', undefined, () => void load());

  useOnChange([patientId], () => setSelected(null));
  useOnChange([mode], () => {
    setSelected(null);
    setLossCode(null);
  });
  useOnChange([selected], () => {
    setSurfaces([]);
    setNote('');
  });

  const rows = useMemo(() => chartRows(mode), [mode]);
  const drawn = useMemo(() => rows.flat().filter((s): s is number => s !== null), [rows]);
  const outside = teethOutsideDrawing(findings, drawn);
  const conflicts = conflictingTeeth(findings, drawn);
  const legend = CONDITION_CODES.filter((code) => drawn.some((fdi) => shownFinding(findings, fdi)?.condition_code === code));

  const focusTooth = (fdi: number) => setTimeout(() => buttons.current.get(fdi)?.focus(), 0);

  const chartCondition = async (code: string, indication?: 'caries' | 'other') => {
    if (selected === null || busy) return;
    const fdi = selected;
    const input: Record<string, unknown> = { patient_id: patientId, tooth_fdi: fdi, condition_code: code };
    if (indication) input.indication = indication;
    if (surfaces.length) input.surface = surfaces.join('');
    if (note.trim()) input.note = note.trim();
    setBusy(true);
    try {
      await setDentalCondition(input);
      setSelected(null);
      setLossCode(null);
      await load();
      focusTooth(fdi);
      toast.success(fillPlaceholders(t('dental.conditionSaved'), { condition: conditionName(code), tooth: show(fdi) }));
    } catch (error) {
      toast.error(t('common.error'), errorText(error));
    } finally {
      setBusy(false);
    }
  };

  const askClear = (finding: Finding) => {
    const fdi = finding.tooth_fdi;
    confirm({
      title: t('dental.clearTooth'),
      message: fillPlaceholders(t('dental.clearToothConfirm'), { condition: conditionName(finding.condition_code), tooth: fdi }),
      variant: 'danger',
      confirmText: t('common.delete'),
      cancelText: t('common.cancel'),
      onConfirm: async () => {
        setBusy(true);
        try {
          await deleteDentalCondition(finding.id);
          const others = openFindingsOfTooth(findings, fdi).filter((f) => f.id !== finding.id);
          if (others.length === 0) setSelected(null);
          await load();
          focusTooth(fdi);
          toast.success(fillPlaceholders(t('dental.conditionCleared'), { tooth: fdi }));
        } catch (error) {
          toast.error(t('common.error'), errorText(error));
        } finally {
          setBusy(false);
        }
      },
    });
  };

  const link = async (finding: Finding, itemId: string | null) => {
    setBusy(true);
    try {
      await linkDentalConditionTreatment(finding.id, itemId);
      await load();
    } catch (error) {
      toast.error(t('common.error'), errorText(error));
    } finally {
      setBusy(false);
    }
  };

  const linkControl = (finding: Finding) => {
    if (items === null) return null;
    if (finding.treatment_item_id) {
      const present = items.some((i) => i.id === finding.treatment_item_id);
      return (
        <div className="flex items-center gap-2 text-sm">
          <span className={`rounded px-2 py-0.5 text-xs font-medium ${present ? 'bg-blue-100 text-blue-800 dark:bg-blue-900 dark:text-blue-100' : 'bg-amber-100 text-amber-900'}`}>
            {present ? t('dental.linkedToTreatment') : t('dental.linkedItemRemoved')}
          </span>
          <button type="button" className="btn-outline px-2 py-1 text-xs" disabled={busy} onClick={() => void link(finding, null)}>
            {t('dental.unlink')}
          </button>
        </div>
      );
    }
    const selectId = `link-${finding.id}`;
    return (
      <div className="flex flex-wrap items-end gap-2 text-sm">
        <div>
          <label htmlFor={selectId} className="label">
            {t('dental.linkToTreatment')}
          </label>
          <select
            id={selectId}
            className="input"
            value=""
            disabled={busy}
            onChange={(e) => e.target.value && void link(finding, e.target.value)}
          >
            <option value="">{t('dental.linkToTreatment')}</option>
            {itemsForTooth(items, finding.tooth_fdi).map((i) => (
              <option key={i.id} value={i.id}>
                {(i.tooth_fdi !== null ? `#${i.tooth_fdi} ` : '') + (i.procedure_name ?? i.id)}
              </option>
            ))}
          </select>
        </div>
        <button
          type="button"
          className="btn-outline px-2 py-1 text-xs"
          disabled={busy}
          onClick={() => onPlanFromFinding({ conditionId: finding.id, toothFdi: finding.tooth_fdi, surface: finding.surface })}
        >
          {t('dental.createTreatmentItem')}
        </button>
      </div>
    );
  };

  const toothButton = (fdi: number) => {
    const open = openFindingsOfTooth(findings, fdi);
    const shown = open[0] ?? null;
    const name = toothName(fdi, t);
    const base = `${t('dental.tooth')} ${show(fdi)}${name ? ` - ${name}` : ''}`;
    const others = open.slice(1).map((f) => conditionName(f.condition_code)).join(', ');
    const also = open.length > 1 ? fillPlaceholders(t('dental.alsoCharted'), { conditions: others }) : '';
    const label = shown ? `${base}, ${conditionName(shown.condition_code)}${also ? `, ${also}` : ''}` : base;
    const tooltip = shown ? `${base}: ${conditionName(shown.condition_code)}${also ? ` (${also})` : ''}` : base;
    return (
      <button
        key={fdi}
        ref={(el) => {
          if (el) buttons.current.set(fdi, el);
          else buttons.current.delete(fdi);
        }}
        type="button"
        aria-label={label}
        aria-pressed={selected === fdi}
        title={tooltip}
        data-tooth={fdi}
        onClick={() => {
          setLossCode(null);
          setSelected((current) => (current === fdi ? null : fdi));
        }}
        className={`flex h-16 w-10 flex-col items-center justify-start gap-0.5 rounded border p-1 text-xs ${
          selected === fdi ? 'border-blue-600 ring-2 ring-blue-500' : 'border-gray-300 dark:border-gray-600'
        }`}
      >
        <Badge code={shown?.condition_code ?? null} label={shown ? mark(shown.condition_code) : ''} />
        <span className="h-3 leading-3 text-amber-500" aria-hidden="true">
          {open.length > 1 ? '*' : ''}
        </span>
        <span>{show(fdi)}</span>
      </button>
    );
  };

  if (loading && findings.length === 0) {
    return (
      <SkeletonRegion>
        <Skeleton className="mb-2 h-16 w-full" />
        <Skeleton className="h-16 w-full" />
      </SkeletonRegion>
    );
  }
  if (loadFailed) return <LoadFailedNotice onRetry={() => void load()} />;

  const selectedOpen = selected === null ? [] : openFindingsOfTooth(findings, selected);
  const selectedName = selected === null ? null : toothName(selected, t);

  return (
    <div className="space-y-3">
      {outside.length > 0 && (
        <div role="note" className="flex flex-wrap items-center gap-2 rounded-md border border-amber-300 bg-amber-50 p-3 text-sm text-amber-900 dark:bg-amber-950 dark:text-amber-100">
          <p className="flex-1">{fillPlaceholders(t('dental.findingsOutsideDentition'), { teeth: outside.join(', ') })}</p>
          {mode !== 'mixed' && outside.some(isChartable) && (
            <button type="button" className="btn-outline px-2 py-1 text-xs" onClick={() => onModeChange('mixed')}>
              {t('dental.showEveryTooth')}
            </button>
          )}
        </div>
      )}
      {conflicts.length > 0 && (
        <p role="note" className="rounded-md border border-amber-300 bg-amber-50 p-3 text-sm text-amber-900 dark:bg-amber-950 dark:text-amber-100">
          {fillPlaceholders(t('dental.conflictingFindings'), { teeth: conflicts.join(', ') })}
        </p>
      )}

      <div className="space-y-2 overflow-x-auto">
        {rows.map((row, r) => (
          <div key={r} className="flex gap-1">
            {row.map((slot, s) => (slot === null ? <div key={`empty-${s}`} aria-hidden="true" className="h-16 w-10 shrink-0" /> : toothButton(slot)))}
          </div>
        ))}
      </div>

      {legend.length > 0 && (
        <ul aria-label={t('dental.legend')} className="flex flex-wrap gap-3 text-xs">
          {legend.map((code) => (
            <li key={code} className="flex items-center gap-1">
              <Badge code={code} label={mark(code)} />
              {conditionName(code)}
            </li>
          ))}
        </ul>
      )}

      {selected !== null && !loading && (
        <section aria-label={fillPlaceholders(t('dental.toothN'), { n: selected })} className="space-y-3 rounded-md border border-gray-200 p-3 dark:border-gray-700">
          <h3 className="font-semibold">
            {fillPlaceholders(t('dental.toothN'), { n: selected })}
            {selectedName ? ` - ${selectedName}` : ''}
          </h3>
          {lossCode ? (
            <div className="space-y-2">
              <p>{fillPlaceholders(t('dental.lossReasonPrompt'), { tooth: selected, condition: conditionName(lossCode) })}</p>
              <div className="flex flex-wrap gap-2">
                <button type="button" className="btn-primary" disabled={busy} onClick={() => void chartCondition(lossCode, 'caries')}>
                  {t('dental.lossReason.caries')}
                </button>
                <button type="button" className="btn-secondary" disabled={busy} onClick={() => void chartCondition(lossCode, 'other')}>
                  {t('dental.lossReason.other')}
                </button>
                <button type="button" className="btn-outline" disabled={busy} onClick={() => setLossCode(null)}>
                  {t('common.back')}
                </button>
              </div>
              <p className="text-xs text-gray-600 dark:text-gray-400">{t('dental.lossReasonHint')}</p>
            </div>
          ) : (
            <>
              {selectedOpen.length >= 2 && (
                <ul className="space-y-2">
                  {selectedOpen.map((f) => (
                    <li key={f.id} className="space-y-1 rounded border border-gray-200 p-2 dark:border-gray-700">
                      <div className="flex items-center gap-2">
                        <Badge code={f.condition_code} label={mark(f.condition_code)} />
                        <span>
                          {conditionName(f.condition_code)}
                          {f.surface ? ` · ${f.surface}` : ''}
                        </span>
                        <button type="button" className="btn-outline ml-auto px-2 py-1 text-xs" disabled={busy} onClick={() => askClear(f)}>
                          {t('dental.clear')}
                        </button>
                      </div>
                      {f.note && <p className="text-sm text-gray-600 dark:text-gray-400">{f.note}</p>}
                      {linkControl(f)}
                    </li>
                  ))}
                </ul>
              )}
              {selectedOpen.length === 1 && linkControl(selectedOpen[0])}
              <div role="group" aria-label={t('dental.surfaces')} className="flex flex-wrap items-center gap-2">
                {SURFACE_LETTERS.map((letter) => (
                  <button
                    key={letter}
                    type="button"
                    aria-pressed={surfaces.includes(letter)}
                    disabled={busy}
                    className={`h-8 w-8 rounded border text-sm font-semibold ${surfaces.includes(letter) ? 'border-blue-600 bg-blue-600 text-white' : 'border-gray-300 dark:border-gray-600'}`}
                    onClick={() =>
                      setSurfaces((current) => (current.includes(letter) ? current.filter((s) => s !== letter) : [...current, letter]))
                    }
                  >
                    {letter}
                  </button>
                ))}
                {surfaces.length === 0 && <span className="text-sm text-gray-600 dark:text-gray-400">{t('dental.wholeTooth')}</span>}
              </div>
              <div>
                <label htmlFor="tooth-note" className="label">
                  {t('dental.noteOptional')}
                </label>
                <input id="tooth-note" className="input" value={note} disabled={busy} onChange={(e) => setNote(e.target.value)} />
              </div>
              <div role="group" aria-label={t('dental.conditions')} className="flex flex-wrap gap-2">
                {CONDITION_CODES.map((code) => {
                  const needsNote = code === 'other' && note.trim() === '';
                  return (
                    <button
                      key={code}
                      type="button"
                      disabled={busy || needsNote}
                      title={needsNote ? t('dental.otherNeedsNote') : undefined}
                      className="rounded border-2 px-2 py-1 text-sm disabled:opacity-50"
                      style={{ borderColor: conditionColor(code) }}
                      onClick={() => {
                        if (code === 'missing' || code === 'extract') {
                          setSurfaces([]);
                          setLossCode(code);
                        } else {
                          void chartCondition(code);
                        }
                      }}
                    >
                      {conditionName(code)}
                    </button>
                  );
                })}
                <button
                  type="button"
                  className="btn-outline px-2 py-1 text-sm"
                  disabled={busy}
                  onClick={() => {
                    const shown = selectedOpen[0];
                    if (shown) askClear(shown);
                    else setSelected(null);
                  }}
                >
                  {t('dental.clear')}
                </button>
              </div>
            </>
          )}
        </section>
      )}
    </div>
  );
}
