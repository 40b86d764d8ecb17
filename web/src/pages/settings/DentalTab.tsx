// The Dental tab of the settings: the practice's operatories, the tooth
// numbering shown on charts, and the imaging types images are filed under.

import { useCallback, useState } from 'react';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { useConfirmDialog } from '../../components/ConfirmDialog';
import { useToast } from '../../components/Toast';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders } from '../../i18n/lookup';
import { invokeCommand } from '../../lib/commands';
import { useSpecialty } from '../../state/SpecialtyProvider';
import { useSyncedData } from '../../state/SyncedData';
import { deleteOperatory, listOperatories, upsertOperatory, type Operatory } from './operatories';
import {
  NUMBERING_SYSTEMS,
  displayToothNumber,
  imageTypeId,
  imageTypeLabel,
  isNumberingSystem,
  parseImageTypes,
  type ImageTypeEntry,
  type NumberingSystem,
} from '../../lib/dental/toothNames';
import { Section } from './BrandingTabs';
import { withImageType, withoutImageType } from './imagingTypes';
import { errorText } from '../../lib/errorText';
import { useRead } from '../../lib/useRead';

function Operatories() {
  const { t } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirmDialog();
  const [rows, setRows] = useState<Operatory[]>([]);
  const [loadFailed, setLoadFailed] = useState(false);
  const [name, setName] = useState('');
  const [busy, setBusy] = useState(false);

  const load = useCallback(async () => {
    try {
      setRows(await listOperatories());
      setLoadFailed(false);
    } catch {
      setRows([]);
      setLoadFailed(true);
    }
  }, []);
  useSyncedData('operatory', undefined, () => void load());
  useRead(load);

  const add = async () => {
    const trimmed = name.trim();
    if (!trimmed || busy) return;
    setBusy(true);
    try {
      await upsertOperatory({ name: trimmed, sort_order: rows.length });
      setName('');
      await load();
      toast.success(t('dental.operatoryAdded'));
    } catch (error) {
      toast.error(t('common.error'), errorText(error));
    } finally {
      setBusy(false);
    }
  };

  const askDelete = (row: Operatory) =>
    confirm({
      title: t('dental.deleteOperatory'),
      message: fillPlaceholders(t('dental.deleteOperatoryConfirm'), { name: row.name }),
      variant: 'danger',
      confirmText: t('common.delete'),
      cancelText: t('common.cancel'),
      onConfirm: async () => {
        setBusy(true);
        try {
          await deleteOperatory(row.id);
          await load();
          toast.success(t('dental.operatoryDeleted'));
        } catch (error) {
          toast.error(t('common.error'), errorText(error));
        } finally {
          setBusy(false);
        }
      },
    });

  return (
    <Section title={t('dental.operatories')} description={t('dental.operatoriesHint')}>
      {loadFailed && <LoadFailedNotice message={t('dental.operatoriesLoadFailed')} onRetry={() => void load()} />}
      <div className="mb-3 flex max-w-md gap-2">
        <input
          className="input flex-1"
          placeholder={t('dental.operatoryName')}
          aria-label={t('dental.operatoryName')}
          value={name}
          onChange={(e) => setName(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              void add();
            }
          }}
        />
        <button type="button" className="btn-primary" disabled={busy || !name.trim()} onClick={() => void add()}>
          {t('common.add')}
        </button>
      </div>
      {rows.length === 0 ? (
        <p className="text-sm text-gray-600 dark:text-gray-400">{t('dental.noOperatories')}</p>
      ) : (
        <ul className="max-w-md divide-y divide-gray-200 text-sm dark:divide-gray-700">
          {rows.map((row) => (
            <li key={row.id} className="flex items-center justify-between gap-2 py-2">
              <span>{row.name}</span>
              <button
                type="button"
                className="btn-outline px-2 py-1 text-xs"
                aria-label={fillPlaceholders(t('dental.deleteNamed'), { name: row.name })}
                disabled={busy}
                onClick={() => askDelete(row)}
              >
                {t('common.delete')}
              </button>
            </li>
          ))}
        </ul>
      )}
    </Section>
  );
}

function ToothNumbering() {
  const { t } = useLanguage();
  const toast = useToast();
  const { toothNumbering, refresh } = useSpecialty();
  const [saving, setSaving] = useState(false);
  const current: NumberingSystem = isNumberingSystem(toothNumbering) ? toothNumbering : 'fdi';

  const choose = async (numbering: NumberingSystem) => {
    if (saving || numbering === current) return;
    setSaving(true);
    try {
      await invokeCommand('save_tooth_numbering', { numbering });
      await refresh();
      toast.success(t('dental.toothNumberingSaved'));
    } catch (error) {
      toast.error(t('dental.toothNumberingFailed'), errorText(error));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Section title={t('dental.toothNumbering')} description={t('dental.toothNumberingHint')}>
      <div role="radiogroup" aria-label={t('dental.toothNumbering')} className="grid gap-2 sm:grid-cols-3">
        {NUMBERING_SYSTEMS.map((system) => {
          const on = system === current;
          return (
            <button
              key={system}
              type="button"
              role="radio"
              aria-checked={on}
              disabled={saving}
              onClick={() => void choose(system)}
              className={`rounded-md border p-3 text-left text-sm ${
                on ? 'border-primary-600 bg-primary-50 dark:bg-gray-800' : 'border-gray-300 hover:border-gray-400 dark:border-gray-700'
              }`}
            >
              <span className="block font-medium">{t(`dental.numbering.${system}`)}</span>
              <span className="mt-1 block whitespace-pre text-gray-600 dark:text-gray-400">
                {displayToothNumber(16, system)}
                {'  ·  '}
                {displayToothNumber(36, system)}
              </span>
            </button>
          );
        })}
      </div>
    </Section>
  );
}

function ImagingTypes() {
  const { t } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirmDialog();
  const { dentalImageTypes, refresh } = useSpecialty();
  const [pending, setPending] = useState<ImageTypeEntry[] | null>(null);
  const [text, setText] = useState('');
  const [diagnostic, setDiagnostic] = useState(false);
  const [saving, setSaving] = useState(false);
  const shown = pending ?? parseImageTypes(dentalImageTypes);

  const add = () => {
    if (!text.trim()) return;
    const next = withImageType(shown, text, diagnostic);
    if (!next) {
      toast.error(t('dental.imageTypeExists'));
      return;
    }
    setPending(next);
    setText('');
    setDiagnostic(false);
  };

  const askRemove = (entry: ImageTypeEntry) =>
    confirm({
      title: t('dental.removeImageType'),
      message: fillPlaceholders(t('dental.removeImageTypeConfirm'), { name: imageTypeLabel(imageTypeId(entry), shown, t) }),
      variant: 'danger',
      confirmText: t('common.remove'),
      cancelText: t('common.cancel'),
      onConfirm: () => setPending(withoutImageType(shown, imageTypeId(entry))),
    });

  const save = async () => {
    if (!pending || saving) return;
    setSaving(true);
    const typesJson = JSON.stringify(pending);
    try {
      await invokeCommand('save_dental_image_types', { typesJson });
      await refresh();
      setPending(null);
      toast.success(t('dental.imageTypesSaved'));
    } catch (error) {
      toast.error(t('dental.imageTypesSaveFailed'), errorText(error));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Section title={t('dental.imagingTypes')} description={t('dental.imagingTypesHint')}>
      {shown.length === 0 ? (
        <div className="mb-3 text-sm">
          <p className="font-medium">{t('dental.noImagingTypes')}</p>
          <p className="text-gray-600 dark:text-gray-400">{t('dental.noImagingTypesHint')}</p>
        </div>
      ) : (
        <ul className="mb-3 max-w-md divide-y divide-gray-200 text-sm dark:divide-gray-700">
          {shown.map((entry) => {
            const label = imageTypeLabel(imageTypeId(entry), shown, t);
            return (
              <li key={imageTypeId(entry)} className="flex items-center justify-between gap-2 py-2">
                <span>
                  {label}
                  {entry.diagnostic && (
                    <span className="ml-2 rounded bg-blue-100 px-2 py-0.5 text-xs text-blue-800 dark:bg-blue-900 dark:text-blue-100">
                      {t('dental.originalQuality')}
                    </span>
                  )}
                </span>
                <button
                  type="button"
                  className="btn-outline px-2 py-1 text-xs"
                  aria-label={fillPlaceholders(t('dental.removeNamed'), { name: label })}
                  disabled={saving}
                  onClick={() => askRemove(entry)}
                >
                  {t('common.remove')}
                </button>
              </li>
            );
          })}
        </ul>
      )}
      <div className="flex max-w-xl flex-wrap items-end gap-2">
        <div className="flex-1">
          <label htmlFor="imaging-type-add" className="label">
            {t('dental.addImageType')}
          </label>
          <input
            id="imaging-type-add"
            className="input"
            placeholder={t('dental.addImageTypePlaceholder')}
            value={text}
            onChange={(e) => setText(e.target.value)}
          />
        </div>
        <label className="flex items-center gap-2 py-2 text-sm">
          <input type="checkbox" checked={diagnostic} onChange={(e) => setDiagnostic(e.target.checked)} />
          {t('dental.keepOriginalQuality')}
        </label>
        <button type="button" className="btn-secondary" disabled={saving || !text.trim()} onClick={add}>
          {t('common.add')}
        </button>
      </div>
      {pending && (
        <div className="mt-4 flex gap-2">
          <button type="button" className="btn-primary" disabled={saving} onClick={() => void save()}>
            {saving ? t('common.saving') : t('common.save')}
          </button>
          <button type="button" className="btn-secondary" disabled={saving} onClick={() => setPending(null)}>
            {t('common.cancel')}
          </button>
        </div>
      )}
    </Section>
  );
}

export function DentalTab() {
  return (
    <div className="space-y-6">
      <Operatories />
      <ToothNumbering />
      <ImagingTypes />
    </div>
  );
}
