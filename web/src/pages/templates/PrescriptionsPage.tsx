// The prescription templates page: named prescriptions with their
// medication lines; lines linked to stock show how many fills remain.
import { useRef, useState, type ReactNode } from 'react';
import { useToast } from '../../components/Toast';
import { changedFields } from '../../components/changedFields';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders, pluralize } from '../../i18n/lookup';
import { invokeCommand } from '../../lib/commands';
import { type PickerItem } from '../../lib/materialPicker';
import { isMeasuredUnit, quantityWithUnit, unitName } from '../../lib/quantity';
import { Permissions } from '../../lib/permissions';
import { useAccess } from '../../state/AccessProvider';
import { FieldLabel, inputClass } from '../../components/Modal';
import { CapacityBadge, TemplateList } from './TemplateList';
import { TemplateDialogFrame, useDangerConfirm, useSaveNewTemplate, useTemplatePage } from './templateDialog';
import {
  readNumber,
  refillsCount,
  rejectsFractionalDispense,
  textOrNull,
  type MedicationLine,
  type PrescriptionTemplate,
} from './templateLogic';
import { errorText } from '../../lib/errorText';

export { rejectsFractionalDispense } from './templateLogic';

/** A line typed in the add form, before it is stored. */
type LineDraft = Pick<
  MedicationLine,
  'inventory_item_id' | 'item_name' | 'item_unit' | 'medication_name' | 'dosage' | 'frequency' | 'duration' | 'quantity_per_dispense' | 'instructions' | 'refills_allowed'
>;

const lineInput = (templateId: string, d: LineDraft) => ({
  template_id: templateId,
  inventory_item_id: d.inventory_item_id,
  medication_name: d.medication_name,
  dosage: d.dosage,
  frequency: d.frequency,
  duration: d.duration,
  quantity_per_dispense: d.quantity_per_dispense,
  instructions: d.instructions,
  refills_allowed: d.refills_allowed,
});

type Toaster = ReturnType<typeof useToast>;
type Translate = (key: string) => string;

/** The whole-number refusal for a linked line counted in pieces; true when refused. */
function refuseFractionalDispense(t: Translate, toast: Toaster, unit: string | null, linked: boolean, quantity: number): boolean {
  if (!rejectsFractionalDispense(unit, linked, quantity)) return false;
  toast.error(t('treatmentPlans.qtyIntegerRequired'), fillPlaceholders(t('treatmentPlans.qtyIntegerHint'), { unit: unit ?? '' }));
  return true;
}

/** The add form; hands back a checked draft. */
function LineForm({ items, onSubmit, onCancel }: { items: readonly PickerItem[]; onSubmit: (draft: LineDraft) => Promise<boolean> | boolean; onCancel?: () => void }) {
  const { t } = useLanguage();
  const toast = useToast();
  const [itemId, setItemId] = useState('');
  const [name, setName] = useState('');
  const [dosage, setDosage] = useState('');
  const [frequency, setFrequency] = useState('');
  const [duration, setDuration] = useState('');
  const [quantity, setQuantity] = useState('1');
  const [refills, setRefills] = useState('0');
  const [instructions, setInstructions] = useState('');
  const item = items.find((i) => i.id === itemId) ?? null;
  const qty = readNumber(quantity, 0);
  const ready = name.trim() !== '' && dosage.trim() !== '' && frequency.trim() !== '' && qty > 0;

  const choose = (id: string) => {
    setItemId(id);
    const chosen = items.find((i) => i.id === id);
    if (chosen && name.trim() === '') setName(chosen.name);
  };
  const submit = async () => {
    if (name.trim() === '' || dosage.trim() === '' || frequency.trim() === '') {
      toast.error(t('common.error'), t('prescriptions.rxRequiredFields'));
      return;
    }
    if (!(qty > 0)) {
      toast.error(t('common.error'), t('prescriptions.rxQtyMustBePositive'));
      return;
    }
    if (refuseFractionalDispense(t, toast, item?.unit ?? null, !!item, qty)) return;
    const done = await onSubmit({
      inventory_item_id: item?.id ?? null,
      item_name: item?.name ?? null,
      item_unit: item?.unit ?? null,
      medication_name: name.trim(),
      dosage: dosage.trim(),
      frequency: frequency.trim(),
      duration: textOrNull(duration),
      quantity_per_dispense: qty,
      instructions: textOrNull(instructions),
      refills_allowed: refillsCount(refills),
    });
    if (!done) return;
    setItemId('');
    setName('');
    setDosage('');
    setFrequency('');
    setDuration('');
    setQuantity('1');
    setRefills('0');
    setInstructions('');
  };
  const input = (label: string, value: string, set: (v: string) => void, placeholder?: string) => (
    <input aria-label={label} placeholder={placeholder ?? label} className={inputClass()} value={value} onChange={(e) => set(e.target.value)} />
  );
  return (
    <form
      noValidate
      className="grid gap-2 rounded-md border border-gray-200 p-3 sm:grid-cols-2 dark:border-gray-800"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <select aria-label={t('prescriptions.linkToInventory')} className={`${inputClass()} sm:col-span-2`} value={itemId} onChange={(e) => choose(e.target.value)}>
        <option value="">{t('prescriptions.externalPharmacy')}</option>
        {items.map((i) => (
          <option key={i.id} value={i.id}>
            {i.name} ({unitName(t, i.unit, 1)})
          </option>
        ))}
      </select>
      {input(t('prescriptions.medicationName'), name, setName)}
      {input(t('prescriptions.dosage'), dosage, setDosage, t('prescriptions.dosagePlaceholder'))}
      {input(t('prescriptions.frequency'), frequency, setFrequency, t('prescriptions.frequencyPlaceholder'))}
      {input(t('prescriptions.duration'), duration, setDuration, t('prescriptions.durationPlaceholder'))}
      <label className="text-sm">
        {t('prescriptions.qtyPerDispense')}
        <input
          type="number"
          className={inputClass()}
          min={0}
          step={item && !isMeasuredUnit(item.unit) ? 1 : 0.01}
          value={quantity}
          onChange={(e) => setQuantity(e.target.value)}
        />
      </label>
      <label className="text-sm">
        {t('prescriptions.refills')}
        <input type="number" className={inputClass()} min={0} step={1} value={refills} onChange={(e) => setRefills(e.target.value)} />
      </label>
      <div className="sm:col-span-2">{input(t('prescriptions.instructions'), instructions, setInstructions)}</div>
      <div className="flex justify-end gap-2 sm:col-span-2">
        {onCancel && (
          <button type="button" className="btn-outline" onClick={onCancel}>
            {t('common.cancel')}
          </button>
        )}
        <button type="submit" className="btn-primary" disabled={!ready}>
          {t('prescriptions.addMedication')}
        </button>
      </div>
    </form>
  );
}

/** Dosage · frequency (· duration), the per-dispense text and, for a linked line, its stock. */
function LineSummary({
  line,
}: {
  line: Pick<MedicationLine, 'dosage' | 'frequency' | 'duration' | 'instructions' | 'quantity_per_dispense' | 'inventory_item_id' | 'item_unit' | 'available_stock'>;
}) {
  const { t } = useLanguage();
  return (
    <>
      <div className="text-gray-700 dark:text-gray-300">{[line.dosage, line.frequency, line.duration].filter((x) => x).join(' · ')}</div>
      {line.instructions && <div className="italic text-gray-600 dark:text-gray-400">{line.instructions}</div>}
      <div className="text-xs text-gray-600 dark:text-gray-400">
        {fillPlaceholders(t('prescriptions.perDispense'), { n: quantityWithUnit(t, line.quantity_per_dispense, line.item_unit) })}
        {line.inventory_item_id && line.available_stock !== null && ` · ${fillPlaceholders(t('prescriptions.stock'), { n: quantityWithUnit(t, line.available_stock, line.item_unit) })}`}
      </div>
    </>
  );
}

function LineEditor({ line, onDone }: { line: MedicationLine; onDone: (saved: boolean) => void }) {
  const { t } = useLanguage();
  const toast = useToast();
  const opened = {
    medication_name: line.medication_name,
    dosage: line.dosage,
    frequency: line.frequency,
    duration: line.duration ?? '',
    quantity_per_dispense: line.quantity_per_dispense,
    instructions: line.instructions ?? '',
  };
  const [v, setV] = useState({ ...opened, quantity_per_dispense: String(line.quantity_per_dispense) });
  const set = (key: keyof typeof v) => (e: { target: { value: string } }) => setV((old) => ({ ...old, [key]: e.target.value }));
  const linked = line.inventory_item_id !== null;
  const save = async () => {
    if (v.medication_name.trim() === '' || v.dosage.trim() === '' || v.frequency.trim() === '') {
      toast.error(t('common.error'), t('prescriptions.itemFieldsRequired'));
      return;
    }
    const qty = Number(v.quantity_per_dispense);
    if (v.quantity_per_dispense.trim() === '' || !Number.isFinite(qty) || qty <= 0) {
      toast.error(t('common.error'), t('prescriptions.itemQuantityInvalid'));
      return;
    }
    if (refuseFractionalDispense(t, toast, line.item_unit, linked, qty)) return;
    const input = changedFields(opened, {
      medication_name: v.medication_name.trim(),
      dosage: v.dosage.trim(),
      frequency: v.frequency.trim(),
      duration: v.duration.trim(),
      quantity_per_dispense: qty,
      instructions: v.instructions.trim(),
    });
    try {
      await invokeCommand('update_prescription_template_item', { itemId: line.id, input });
      toast.success(t('prescriptions.medicationUpdated'));
      onDone(true);
    } catch (error) {
      toast.error(t('common.error'), errorText(error));
    }
  };
  const text = (key: 'medication_name' | 'dosage' | 'frequency' | 'duration', label: string) => (
    <label className="text-sm">
      {label}
      <input className={inputClass()} value={v[key]} onChange={set(key)} />
    </label>
  );
  return (
    <div className="grid gap-2 rounded-md border border-primary-200 p-3 sm:grid-cols-2 dark:border-primary-800">
      {text('medication_name', t('prescriptions.medicationName'))}
      {text('dosage', t('prescriptions.dosage'))}
      {text('frequency', t('prescriptions.frequency'))}
      {text('duration', t('prescriptions.duration'))}
      <label className="text-sm">
        {t('prescriptions.perDispenseLabel')}
        <input type="number" className={inputClass()} step={linked && !isMeasuredUnit(line.item_unit) ? 1 : 'any'} value={v.quantity_per_dispense} onChange={set('quantity_per_dispense')} />
      </label>
      <label className="text-sm sm:col-span-2">
        {t('prescriptions.instructions')}
        <textarea rows={2} className={inputClass()} value={v.instructions} onChange={set('instructions')} />
      </label>
      <div className="flex justify-end gap-2 sm:col-span-2">
        <button type="button" className="btn-outline" onClick={() => onDone(false)}>
          {t('common.cancel')}
        </button>
        <button type="button" className="btn-primary" onClick={() => void save()}>
          {t('common.save')}
        </button>
      </div>
    </div>
  );
}

/** A stored template's lines; every change saves at once. */
function MedicationsPanel({ template, items, onChanged }: { template: PrescriptionTemplate; items: readonly PickerItem[]; onChanged: () => void }) {
  const { t } = useLanguage();
  const toast = useToast();
  const confirmDelete = useDangerConfirm();
  const [adding, setAdding] = useState(false);
  const [editing, setEditing] = useState<string | null>(null);
  const add = async (draft: LineDraft) => {
    try {
      await invokeCommand('add_prescription_template_item', { input: lineInput(template.id, draft) });
      setAdding(false);
      onChanged();
      toast.success(fillPlaceholders(t('prescriptions.medicationAdded'), { name: draft.medication_name }));
      return true;
    } catch (error) {
      toast.error(t('common.error'), errorText(error));
      return false;
    }
  };
  const remove = (line: MedicationLine) =>
    confirmDelete(t('prescriptions.deleteMedication'), fillPlaceholders(t('prescriptions.deleteMedicationConfirm'), { name: line.medication_name }), async () => {
      await invokeCommand('delete_prescription_template_item', { itemId: line.id });
      onChanged();
      toast.success(t('prescriptions.medicationDeleted'));
    });
  return (
    <div className="space-y-2">
      <div className="flex items-center justify-between">
        <h3 className="text-sm font-semibold">{t('prescriptions.medications')}</h3>
        <button type="button" className="btn-outline px-2 py-1 text-sm" onClick={() => setAdding((on) => !on)}>
          {adding ? t('common.cancel') : t('prescriptions.addMedication')}
        </button>
      </div>
      {template.items.length === 0 && <p className="text-sm text-gray-600 dark:text-gray-400">{t('prescriptions.noItems')}</p>}
      <ul className="space-y-2">
        {template.items.map((line) => (
          <li key={line.id} className="text-sm" data-testid="medication-line">
            {editing === line.id ? (
              <LineEditor
                line={line}
                onDone={(saved) => {
                  setEditing(null);
                  if (saved) onChanged();
                }}
              />
            ) : (
              <div className="flex items-start gap-2">
                <div className="min-w-0 flex-1">
                  <div className="font-medium">{line.medication_name}</div>
                  <LineSummary line={line} />
                </div>
                <button type="button" className="rounded px-2 py-1 text-primary-700 hover:bg-gray-100 dark:text-primary-300 dark:hover:bg-gray-800" onClick={() => setEditing(line.id)}>
                  {t('common.edit')}
                </button>
                <button type="button" className="rounded px-2 py-1 text-red-600 hover:bg-red-50 dark:text-red-400 dark:hover:bg-red-900/30" onClick={() => remove(line)}>
                  {t('common.delete')}
                </button>
              </div>
            )}
          </li>
        ))}
      </ul>
      {adding && <LineForm items={items} onSubmit={add} onCancel={() => setAdding(false)} />}
    </div>
  );
}

type TemplateRecord = { name: string; description: string | null; diagnosis: string | null; notes: string | null };

function TemplateDialog({
  template,
  items,
  onClose,
  onChanged,
}: {
  template: PrescriptionTemplate | null;
  items: readonly PickerItem[];
  onClose: () => void;
  onChanged: () => void;
}) {
  const { t } = useLanguage();
  const toast = useToast();
  const confirmDelete = useDangerConfirm();
  const saveNewTemplate = useSaveNewTemplate();
  const [opened] = useState<TemplateRecord>(() => ({
    name: template?.name ?? '',
    description: template?.description ?? null,
    diagnosis: template?.diagnosis ?? null,
    notes: template?.notes ?? null,
  }));
  const [name, setName] = useState(opened.name);
  const [diagnosis, setDiagnosis] = useState(opened.diagnosis ?? '');
  const [description, setDescription] = useState(opened.description ?? '');
  const [notes, setNotes] = useState(opened.notes ?? '');
  const [pending, setPending] = useState<LineDraft[]>([]);
  const createdId = useRef<string | null>(null);
  const record = (): TemplateRecord => ({ name: name.trim(), description: textOrNull(description), diagnosis: textOrNull(diagnosis), notes: textOrNull(notes) });

  const saveNew = async () => {
    const failed = await saveNewTemplate({
      created: createdId,
      input: record(),
      createCommand: 'create_prescription_template',
      updateCommand: 'update_prescription_template',
          entries: pending,
      addEntry: (templateId, line: LineDraft) => invokeCommand('add_prescription_template_item', { input: lineInput(templateId, line) }),
      entryName: (line) => line.medication_name,
      texts: {
        failed: 'prescriptions.itemAddFailed',
        partialTitle: 'prescriptions.createdPartialTitle',
        partialKeys: { only: 'prescriptions.createdPartialBodyOnly', single: 'prescriptions.createdPartialBodySingle', many: 'prescriptions.createdPartialBody' },
      },
    });
    if (failed.length > 0) {
      setPending(failed);
      onChanged();
      return;
    }
    toast.success(t('prescriptions.createdTitle'));
    onClose();
    onChanged();
  };

  const saveEdit = async (tpl: PrescriptionTemplate) => {
    const input = changedFields(opened, record());
    await invokeCommand('update_prescription_template', { templateId: tpl.id, input });
    toast.success(t('prescriptions.updatedTitle'));
    onClose();
    onChanged();
  };

  const save = () => (template ? saveEdit(template) : saveNew());

  const askDelete = (tpl: PrescriptionTemplate) =>
    confirmDelete(t('prescriptions.deleteConfirmTitle'), t('prescriptions.deleteConfirmMessage'), async () => {
      const { deactivated } = await invokeCommand<{ deactivated: boolean }>('delete_prescription_template', { templateId: tpl.id });
      if (deactivated) {
        toast.info(t('prescriptions.archivedInUseTitle'), t('prescriptions.archivedInUseBody'), 8_000);
      } else {
        toast.success(t('prescriptions.deletedTitle'));
      }
      onClose();
      onChanged();
    });

  const field = (id: string, label: string, control: ReactNode, required?: boolean) => (
    <div>
      <FieldLabel htmlFor={id} required={required}>
        {label}
      </FieldLabel>
      {control}
    </div>
  );

  return (
    <TemplateDialogFrame
      title={template ? t('prescriptions.editTemplate') : t('prescriptions.newTemplate')}
      onClose={onClose}
      onDelete={template ? () => askDelete(template) : undefined}
      onSave={save}
      canSave={name.trim() !== ''}
    >
      {field('pt-name', t('prescriptions.nameField'), <input id="pt-name" autoFocus className={inputClass()} value={name} onChange={(e) => setName(e.target.value)} />, true)}
      {field('pt-diagnosis', t('prescriptions.diagnosis'), <input id="pt-diagnosis" className={inputClass()} value={diagnosis} onChange={(e) => setDiagnosis(e.target.value)} />)}
      {field('pt-description', t('prescriptions.descriptionField'), <textarea id="pt-description" rows={2} className={inputClass()} value={description} onChange={(e) => setDescription(e.target.value)} />)}
      {field('pt-notes', t('prescriptions.clinicalNotes'), <textarea id="pt-notes" rows={2} className={inputClass()} value={notes} onChange={(e) => setNotes(e.target.value)} />)}
      <div className="space-y-2 border-t border-gray-200 pt-4 dark:border-gray-800">
        {!template && <h3 className="text-sm font-semibold">{t('prescriptions.medications')}</h3>}
        <p className="text-sm text-gray-600 dark:text-gray-400">{t('prescriptions.medicationsHint')}</p>
        {template ? (
          <>
            <MedicationsPanel template={template} items={items} onChanged={onChanged} />
            <p className="text-sm text-gray-600 dark:text-gray-400">{t('prescriptions.medicationsSaveImmediately')}</p>
          </>
        ) : (
          <>
            <ul className="space-y-2">
              {pending.map((line, index) => (
                <li key={index} className="flex items-start gap-2 text-sm" data-testid="pending-medication">
                  <div className="min-w-0 flex-1">
                    <div className="font-medium">{line.medication_name}</div>
                    <div className="text-gray-700 dark:text-gray-300">{[line.dosage, line.frequency, line.duration].filter((x) => x).join(' · ')}</div>
                    <div className="text-xs text-gray-600 dark:text-gray-400">
                      {fillPlaceholders(t('prescriptions.perDispense'), { n: quantityWithUnit(t, line.quantity_per_dispense, line.item_unit) })} · {line.item_name ?? t('prescriptions.capacityExternal')}
                    </div>
                  </div>
                  <button type="button" className="rounded px-2 py-1 text-red-600 hover:bg-red-50 dark:text-red-400 dark:hover:bg-red-900/30" onClick={() => setPending((list) => list.filter((_, i) => i !== index))}>
                    {t('common.remove')}
                  </button>
                </li>
              ))}
            </ul>
            <LineForm
              items={items}
              onSubmit={(draft) => {
                setPending((list) => [...list, draft]);
                return true;
              }}
            />
          </>
        )}
      </div>
    </TemplateDialogFrame>
  );
}

export function PrescriptionsPage() {
  const { t } = useLanguage();
  const { hasPermission } = useAccess();
  const canCreate = hasPermission(Permissions.PRESCRIPTIONS_CREATE);
  const { templates, items, loading, loadError, dialog, setDialog, reload } = useTemplatePage<PrescriptionTemplate>('list_prescription_templates', 'prescription_template');

  return (
    <>
      <TemplateList
        texts={{
          title: t('prescriptions.templatesTitle'),
          subtitle: t('prescriptions.templatesSubtitle'),
          newTemplate: t('prescriptions.newTemplate'),
          search: t('prescriptions.searchTemplates'),
          pagination: t('prescriptions.pagination'),
          toggle: t('prescriptions.toggleDetails'),
          details: t('prescriptions.details'),
          emptyTitle: t('prescriptions.emptyTitle'),
          emptyDescription: t('prescriptions.emptyDesc'),
          emptyAction: t('prescriptions.newTemplate'),
        }}
        templates={templates}
        loading={loading}
        loadError={loadError}
        onRetry={reload}
        canCreate={canCreate}
        emptyActionShown
        onNew={() => setDialog({ template: null })}
        onEdit={(template) => setDialog({ template })}
        badges={(tpl) => (
          <span className="rounded-full bg-gray-100 px-2 py-0.5 text-xs text-gray-700 dark:bg-gray-800 dark:text-gray-300">{pluralize(t, 'prescriptions.itemCount', tpl.items.length)}</span>
        )}
        capacity={(tpl) => (
          <CapacityBadge capacity={tpl.capacity_fills} unlimitedText={t('prescriptions.capacityExternal')} unitText={t('prescriptions.capacityUnit')} unitTextOne={t('prescriptions.capacityUnitOne')} zeroText={t('prescriptions.capacityZero')} />
        )}
        expanded={(tpl) => <MedicationsPanel template={tpl} items={items} onChanged={reload} />}
      />
      {dialog && <TemplateDialog template={dialog.template} items={items} onClose={() => setDialog(null)} onChanged={reload} />}
    </>
  );
}

export default PrescriptionsPage;
