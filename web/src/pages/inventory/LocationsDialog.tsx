// The locations dialog: keeps the places where stock is stored.
import { useCallback, useId, useState } from 'react';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { useToast } from '../../components/Toast';
import { useLatestOnly } from '../../components/useLatestOnly';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders, type Translate } from '../../i18n/lookup';
import { invokeCommand } from '../../lib/commands';
import { useSyncedData } from '../../state/SyncedData';
import { ColorField } from './ColorField';
import { ImageField, Picture } from './ImageField';
import {
  DEFAULT_LOCATION_COLOR,
  EMPTY_LOCATION_FORM,
  LOCATION_KINDS,
  UNSET_LOCATION_COLOR,
  locationUpdateInput,
  type LocationForm,
} from './lotsLogic';
import { FieldLabel, Modal, inputClass } from '../../components/Modal';
import type { InventoryLocation } from '../../lib/types/inventory';
import { useDeleteConfirm } from './useDeleteConfirm';
import { errorText } from '../../lib/errorText';
import { useLatest } from '../../lib/useLatest';
import { useRead } from '../../lib/useRead';


export const locationKindLabel = (t: Translate, kind: string) =>
  (LOCATION_KINDS as readonly string[]).includes(kind) ? t(`inventory.locationKind.${kind}`) : kind;

const formOf = (l: InventoryLocation): LocationForm => ({
  name: l.name,
  kind: l.kind,
  color: l.color ?? DEFAULT_LOCATION_COLOR,
  image_url: l.image_url ?? '',
});

export function LocationsDialog({ onClose }: { onClose: () => void }) {
  const { t } = useLanguage();
  const toast = useToast();
  const askToDelete = useDeleteConfirm();
  const id = useId();
  const begin = useLatestOnly();
  const [locations, setLocations] = useState<InventoryLocation[]>([]);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [editing, setEditing] = useState<InventoryLocation | null>(null);
  const [form, setForm] = useState<LocationForm>(EMPTY_LOCATION_FORM);
  const [saving, setSaving] = useState(false);
  const toastRef = useLatest(toast);
  const tRef = useLatest(t);

  const load = useCallback(async () => {
    const isLatest = begin();
    try {
      const list = await invokeCommand<InventoryLocation[]>('get_inventory_locations');
      if (!isLatest()) return;
      setLocations(list ?? []);
      setLoadError(null);
    } catch (error) {
      if (!isLatest()) return;
      toastRef.current.error(tRef.current('common.error'), errorText(error));
      setLoadError(errorText(error));
    }
  }, [begin, tRef, toastRef]);
  useRead(load);
  useSyncedData('inventory_location', undefined, () => void load());

  const reset = () => {
    setEditing(null);
    setForm(EMPTY_LOCATION_FORM);
  };
  const set = (field: keyof LocationForm, value: string) => setForm((f) => ({ ...f, [field]: value }));

  const save = async () => {
    if (saving) return;
    if (form.name.trim() === '') {
      toast.error(t('common.error'), t('inventory.locationNameRequired'));
      return;
    }
    setSaving(true);
    try {
      if (editing) {
        await invokeCommand<InventoryLocation>('update_inventory_location', {
          id: editing.id,
          input: locationUpdateInput(formOf(editing), form),
        });
        toast.success(t('inventory.locationUpdated'));
      } else {
        await invokeCommand<InventoryLocation>('create_inventory_location', {
          input: { name: form.name, kind: form.kind, color: form.color, image_url: form.image_url === '' ? null : form.image_url },
        });
        toast.success(t('inventory.locationCreated'));
      }
      reset();
      void load();
    } catch (error) {
      toast.error(t('common.error'), errorText(error));
    } finally {
      setSaving(false);
    }
  };

  const askDelete = (location: InventoryLocation) =>
    askToDelete(t('inventory.deleteLocation'), fillPlaceholders(t('inventory.deleteLocationConfirm'), { name: location.name }), async () => {
      await invokeCommand('delete_inventory_location', { id: location.id });
      toast.success(t('inventory.locationDeleted'));
      if (editing?.id === location.id) reset();
      void load();
    });

  const kinds = LOCATION_KINDS.includes(form.kind as (typeof LOCATION_KINDS)[number]) ? [...LOCATION_KINDS] : [...LOCATION_KINDS, form.kind];
  return (
    <Modal title={t('inventory.manageLocations')} onClose={onClose} wide>
      <section className="space-y-3">
        <h3 className="text-sm font-semibold">{editing ? t('inventory.editLocation') : t('inventory.addNewLocation')}</h3>
        <div className="grid gap-4 sm:grid-cols-2">
          <div>
            <FieldLabel htmlFor={`${id}-name`} required>
              {t('inventory.name')}
            </FieldLabel>
            <input
              id={`${id}-name`}
              className={inputClass()}
              value={form.name}
              placeholder={t('inventory.locationNamePlaceholder')}
              onChange={(e) => set('name', e.target.value)}
            />
          </div>
          <div>
            <FieldLabel htmlFor={`${id}-kind`}>{t('inventory.locationKind')}</FieldLabel>
            <select id={`${id}-kind`} className={inputClass()} value={form.kind} onChange={(e) => set('kind', e.target.value)}>
              {kinds.map((k) => (
                <option key={k} value={k}>
                  {locationKindLabel(t, k)}
                </option>
              ))}
            </select>
          </div>
        </div>
        <ColorField id={`${id}-color`} label={t('inventory.color')} value={form.color} fallback={DEFAULT_LOCATION_COLOR} onChange={(v) => set('color', v)} />
        <ImageField value={form.image_url} color={form.color} name={form.name} onChange={(url) => set('image_url', url)} />
        <div className="flex justify-end gap-2">
          {editing && (
            <button type="button" className="btn-outline" onClick={reset}>
              {t('inventory.cancelEdit')}
            </button>
          )}
          <button type="button" className="btn-primary" disabled={saving || form.name.trim() === ''} onClick={() => void save()}>
            {saving ? t('inventory.saving') : editing ? t('inventory.updateLocation') : t('inventory.addLocation')}
          </button>
        </div>
      </section>
      <section className="space-y-2 border-t border-gray-200 pt-4 dark:border-gray-800">
        <h3 className="text-sm font-semibold">{t('inventory.existingLocations')}</h3>
        {loadError !== null ? (
          <LoadFailedNotice message={`${t('inventory.loadLocationsFailed')}: ${loadError}`} onRetry={() => void load()} />
        ) : locations.length === 0 ? (
          <p className="text-sm text-gray-500">{t('inventory.noLocations')}</p>
        ) : (
          <ul className="divide-y divide-gray-100 dark:divide-gray-800">
            {locations.map((l) => (
              <li key={l.id} className="flex items-center gap-3 py-2">
                <Picture url={l.image_url} color={l.color ?? UNSET_LOCATION_COLOR} name={l.name} size={28} />
                <div className="min-w-0 flex-1">
                  <div className="font-medium">{l.name}</div>
                  <div className="text-xs text-gray-500">{locationKindLabel(t, l.kind)}</div>
                </div>
                <button
                  type="button"
                  className="btn-outline px-2 py-1 text-xs"
                  onClick={() => {
                    setEditing(l);
                    setForm(formOf(l));
                  }}
                >
                  {t('common.edit')}
                </button>
                <button type="button" className="btn-outline px-2 py-1 text-xs text-red-600" onClick={() => askDelete(l)}>
                  {t('common.delete')}
                </button>
              </li>
            ))}
          </ul>
        )}
      </section>
    </Modal>
  );
}
