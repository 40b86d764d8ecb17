// The one branding form shared by the Branding and Invoicing tabs: filled
// from the stored record, previewed live across the interface, and saved as
// the fields that changed.

import { contactErrors } from '../../lib/contactRules';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { useToast } from '../../components/Toast';
import { invokeCommand } from '../../lib/commands';
import { useBranding } from '../../state/BrandingProvider';
import { useOrganization } from '../../state/OrganizationProvider';
import { useSyncedData } from '../../state/SyncedData';
import { BRANDING_PRESETS } from '../../lib/branding';
import {
  RESTORED_COLORS,
  brandingChanges,
  formFromBranding,
  previewFields,
  renameTarget,
  type BrandingForm,
} from './brandingForm';
import { useLatest } from '../../lib/useLatest';
import { useRead } from '../../lib/useRead';
import { errorText } from '../../lib/errorText';

export type BrandingSettings = ReturnType<typeof useBrandingSettings>;

/** The fields shown live across the interface while they are edited. */
const PREVIEW_KEYS: readonly (keyof BrandingForm)[] = ['primary_color', 'secondary_color', 'card_colors', 'text_color_mode', 'text_color', 'default_currency'];

export function useBrandingSettings() {
  const { t } = useLanguage();
  const toast = useToast();
  const { branding, savedBranding, brandingLoaded, loadBranding, previewColors, resetPreview } = useBranding();
  const { selectedOrg, renameOrganization } = useOrganization();
  useSyncedData('branding', () => {
    void loadBranding();
  });
  const [form, setFormState] = useState<BrandingForm>(() => formFromBranding(savedBranding));
  const formRef = useRef(form);
  const setForm = useCallback((next: BrandingForm) => {
    formRef.current = next;
    setFormState(next);
  }, []);
  const [dirty, setDirty] = useState(false);
  const [saving, setSaving] = useState(false);
  const dirtyRef = useLatest(dirty);
  // The baseline of a save is the stored record as the form was filled from it.
  const baselineRef = useRef(savedBranding ?? branding ?? null);

  // Fresh data when the page opens. Until that read has answered, the form
  // shows what was read before (or defaults) and is not open for typing: the
  // read's values would replace anything typed into it.
  const loaded = !useRead(loadBranding).loading;

  // The fields staff changed since the form was last filled from the record.
  // A later read (a change heard from another computer, a rename) refills
  // every other field but keeps these as typed.
  const editedRef = useRef(new Set<keyof BrandingForm>());

  // While a save runs, a load (renaming the organization reloads the
  // branding) moves the baseline but leaves the form alone, so that a failed
  // save keeps the member's edits however late that load's render lands.
  const holdFormRef = useRef(false);

  // Every load (the saved record changes identity) rebuilds the form; a
  // preview changes only the shown branding and leaves the form alone.
  useEffect(() => {
    baselineRef.current = savedBranding;
    if (holdFormRef.current) return;
    const next = formFromBranding(savedBranding);
    const typed = formRef.current;
    for (const key of editedRef.current) (next as Record<string, unknown>)[key] = typed[key];
    setForm(next);
    // The read put the saved colours back on show: an unsaved preview goes back on.
    const previewing = PREVIEW_KEYS.some((key) => editedRef.current.has(key));
    if (previewing) previewColors(previewFields(next));
    setDirty(previewing);
  }, [savedBranding, setForm, previewColors]);

  // The hold ends with the render that ends the save. A load the save started
  // set its record before the save ended, so its render is this one or an
  // earlier one, and the effect above has already passed it over.
  useEffect(() => {
    if (!saving) holdFormRef.current = false;
  }, [saving]);

  // Leaving the page with an unsaved preview puts the saved colours back.
  const resetRef = useLatest(resetPreview);
  useEffect(
    () => () => {
      if (dirtyRef.current) resetRef.current();
    },
    [dirtyRef, resetRef],
  );

  /** Fields outside the preview path: they do not mark the form dirty. */
  const setField = useCallback(
    <K extends keyof BrandingForm>(key: K, value: BrandingForm[K]) => {
      editedRef.current.add(key);
      setForm({ ...formRef.current, [key]: value });
    },
    [setForm],
  );

  /** Colours, presets, text colour and currency: merged, marked dirty and previewed. */
  const preview = useCallback(
    (change: Partial<BrandingForm>) => {
      const next = { ...formRef.current, ...change };
      for (const key of Object.keys(change) as (keyof BrandingForm)[]) editedRef.current.add(key);
      setForm(next);
      setDirty(true);
      previewColors(previewFields(next));
    },
    [previewColors, setForm],
  );

  const applyPreset = useCallback(
    (id: string) => {
      const preset = BRANDING_PRESETS.find((p) => p.id === id);
      if (preset) preview({ primary_color: preset.primary, secondary_color: preset.secondary, card_colors: { ...preset.cards } });
    },
    [preview],
  );

  const restoreDefaults = useCallback(() => preview({ ...RESTORED_COLORS, card_colors: { ...RESTORED_COLORS.card_colors } }), [preview]);

  const cancelPreview = useCallback(() => {
    editedRef.current.clear();
    resetPreview();
    setForm(formFromBranding(savedBranding));
    setDirty(false);
  }, [resetPreview, savedBranding, setForm]);

  const orgName = selectedOrg ? selectedOrg.name : null;
  const saveDisabled = !loaded || saving || (!selectedOrg && form.practice_name.trim() === '');

  const save = useCallback(async () => {
    if (!brandingLoaded) {
      toast.error(t('branding.saveBlockedNotLoaded'));
      return;
    }
    // Invoices print the contact details: a save waits until they read as such.
    if (Object.keys(contactErrors(formRef.current, t)).length > 0) {
      toast.error(t('validation.fixMarked'));
      return;
    }
    setSaving(true);
    holdFormRef.current = true;
    const snapshot = formRef.current;
    const snapshotDirty = dirtyRef.current;
    try {
      let name = orgName;
      const target = selectedOrg ? renameTarget(snapshot, selectedOrg.name) : null;
      if (selectedOrg && target !== null) {
        let renamed = false;
        try {
          renamed = await renameOrganization(selectedOrg.id, target);
        } catch {
          renamed = false;
        }
        if (renamed) name = target;
        else toast.error(t('branding.nameRenameFailedContinuing'));
      }
      const practiceName = name !== null ? name : snapshot.practice_name;
      try {
        const changes = brandingChanges(baselineRef.current, snapshot, practiceName);
        await invokeCommand('save_branding', { branding: changes });
        // Saved: the form is rebuilt from the record as now stored, but for
        // what was typed after the save began.
        for (const key of [...editedRef.current]) if (formRef.current[key] === snapshot[key]) editedRef.current.delete(key);
        holdFormRef.current = false;
        await loadBranding();
        setDirty(false);
        toast.success(t('branding.saveSuccess'));
      } catch (error) {
        // A rename in between reloaded the branding, which put the saved
        // colours back on show; the unsaved preview goes back on.
        if (snapshotDirty) previewColors(previewFields(formRef.current));
        toast.error(`${t('branding.saveFailed')}: ${errorText(error)}`);
      }
    } finally {
      setSaving(false);
    }
  }, [brandingLoaded, t, dirtyRef, toast, orgName, selectedOrg, renameOrganization, loadBranding, previewColors]);

  return {
    form,
    loaded,
    dirty,
    saving,
    saveDisabled,
    hasOrganization: !!selectedOrg,
    setField,
    preview,
    applyPreset,
    restoreDefaults,
    cancelPreview,
    save,
  };
}
