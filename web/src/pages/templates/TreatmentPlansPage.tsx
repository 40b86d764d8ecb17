// The treatment plan templates page: named plans with their sessions,
// milestones and the materials one delivery consumes, with how many times
// current stock covers them.
import { useRef, useState, type ReactNode } from 'react';
import { useToast } from '../../components/Toast';
import { changedFields } from '../../components/changedFields';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders, pluralize } from '../../i18n/lookup';
import { invokeCommand } from '../../lib/commands';
import { pickerEntries, pickerOptionLabel, type PickerItem } from '../../lib/materialPicker';
import { formatQuantity, isMeasuredUnit, quantityWithUnit, unitName } from '../../lib/quantity';
import { Permissions } from '../../lib/permissions';
import { useAccess } from '../../state/AccessProvider';
import { FieldLabel, inputClass } from '../../components/Modal';
import { CapacityBadge, TemplateList, rowInputClass } from './TemplateList';
import { TemplateDialogFrame, useDangerConfirm, useSaveNewTemplate, useTemplatePage } from './templateDialog';
import {
  addPendingMaterial,
  dayOffset,
  readNumber,
  rejectsFraction,
  textOrNull,
  type Milestone,
  type PendingMaterial,
  type PlannedMaterial,
  type TreatmentPlanTemplate,
} from './templateLogic';
import { errorText } from '../../lib/errorText';
import { useOnChange } from '../../lib/useOnChange';

type Translate = (key: string) => string;

/** The whole-number refusal for a fraction of a unit counted in pieces; true when refused. */
function refuseFraction(t: Translate, toast: ReturnType<typeof useToast>, unit: string | null | undefined, quantity: number): boolean {
  if (!rejectsFraction(unit, quantity)) return false;
  toast.error(t('treatmentPlans.qtyIntegerRequired'), fillPlaceholders(t('treatmentPlans.qtyIntegerHint'), { unit: unit ?? '' }));
  return true;
}

/** The inventory items as material options: those with stock first. */
function MaterialPicker({ items, value, onChange }: { items: readonly PickerItem[]; value: string; onChange: (id: string) => void }) {
  const { t, language } = useLanguage();
  const texts = { available: t('inventory.materialOptionAvailable'), depleted: t('inventory.materialOptionDepleted') };
  return (
    <select aria-label={t('treatmentPlans.pickMaterial')} className={inputClass()} value={value} onChange={(e) => onChange(e.target.value)}>
      <option value="">{t('treatmentPlans.pickMaterial')}</option>
      {pickerEntries(items, language).map((entry) => (
        <option key={entry.item.id} value={entry.item.id}>
          {pickerOptionLabel(entry, texts, formatQuantity)}
        </option>
      ))}
    </select>
  );
}

/** Picker, quantity and Add; hands back the chosen item and a valid quantity. */
function MaterialAdder({ items, onAdd }: { items: readonly PickerItem[]; onAdd: (item: PickerItem, quantity: number) => Promise<void> | void }) {
  const { t } = useLanguage();
  const toast = useToast();
  const [itemId, setItemId] = useState('');
  const [quantity, setQuantity] = useState('1');
  const item = items.find((i) => i.id === itemId);
  const qty = readNumber(quantity, 0);
  const add = async () => {
    if (!item || !(qty > 0)) return;
    if (refuseFraction(t, toast, item.unit, qty)) return;
    await onAdd(item, qty);
    setItemId('');
    setQuantity('1');
  };
  return (
    <div className="flex flex-wrap items-center gap-2">
      <div className="min-w-[12rem] flex-1">
        <MaterialPicker items={items} value={itemId} onChange={setItemId} />
      </div>
      <input
        type="number"
        aria-label={t('treatmentPlans.quantity')}
        className={`${rowInputClass} w-24`}
        min={0}
        step={isMeasuredUnit(item?.unit) ? 0.01 : 1}
        value={quantity}
        onChange={(e) => setQuantity(e.target.value)}
      />
      <button type="button" className="btn-outline" disabled={!item || !(qty > 0)} onClick={() => void add()}>
        {t('common.add')}
      </button>
    </div>
  );
}

/** The stored materials of a template; every change saves at once. */
function MaterialsEditor({ template, items, onChanged }: { template: TreatmentPlanTemplate; items: readonly PickerItem[]; onChanged: () => void }) {
  const { t } = useLanguage();
  const toast = useToast();
  const confirmDelete = useDangerConfirm();
  const fail = (error: unknown) => toast.error(t('common.error'), errorText(error));

  const add = async (item: PickerItem, quantity: number) => {
    const held = template.materials.find((m) => m.inventory_item_id === item.id);
    try {
      if (held) {
        await invokeCommand('update_template_material', { materialId: held.id, input: { planned_quantity: held.planned_quantity + quantity } });
      } else {
        await invokeCommand('add_template_material', { input: { template_id: template.id, inventory_item_id: item.id, planned_quantity: quantity } });
      }
      onChanged();
    } catch (error) {
      fail(error);
    }
  };
  const remove = (m: PlannedMaterial) =>
    confirmDelete(t('treatmentPlans.deleteMaterial'), fillPlaceholders(t('treatmentPlans.deleteMaterialConfirm'), { name: m.item_name }), async () => {
      await invokeCommand('delete_template_material', { materialId: m.id });
      onChanged();
    });

  return (
    <div className="space-y-2">
      <h3 className="text-sm font-semibold">{t('treatmentPlans.plannedMaterials')}</h3>
      {template.materials.length === 0 && <p className="text-sm text-gray-600 dark:text-gray-400">{t('treatmentPlans.noMaterials')}</p>}
      <ul className="space-y-1">
        {template.materials.map((m) => (
          <li key={m.id} className="flex flex-wrap items-center gap-2 text-sm" data-testid="planned-material">
            <span className="min-w-[10rem] flex-1 truncate font-medium" title={m.item_name}>
              {m.item_name}
            </span>
            <QuantityField material={m} onSaved={onChanged} />
            <span>{unitName(t, m.item_unit, m.planned_quantity)}</span>
            <span className="text-gray-600 dark:text-gray-400">{fillPlaceholders(t('treatmentPlans.inStock'), { n: quantityWithUnit(t, m.available_stock, m.item_unit) })}</span>
            <button type="button" className="rounded px-2 py-1 text-red-600 hover:bg-red-50 dark:text-red-400 dark:hover:bg-red-900/30" onClick={() => remove(m)}>
              {t('common.delete')}
            </button>
          </li>
        ))}
      </ul>
      <MaterialAdder items={items} onAdd={add} />
    </div>
  );
}

/** A stored material's quantity; commits on leaving the field or on Enter. */
function QuantityField({ material, onSaved }: { material: PlannedMaterial; onSaved: () => void }) {
  const { t } = useLanguage();
  const toast = useToast();
  const [text, setText] = useState(String(material.planned_quantity));
  useOnChange([material.planned_quantity], () => setText(String(material.planned_quantity)));
  const revert = () => setText(String(material.planned_quantity));
  const commit = async () => {
    const value = Number(text);
    if (text.trim() === '' || !Number.isFinite(value) || value <= 0) return revert();
    if (value === material.planned_quantity) return;
    if (refuseFraction(t, toast, material.item_unit, value)) return revert();
    try {
      await invokeCommand('update_template_material', { materialId: material.id, input: { planned_quantity: value } });
      onSaved();
    } catch (error) {
      toast.error(t('common.error'), errorText(error));
      revert();
    }
  };
  return (
    <input
      type="number"
      aria-label={fillPlaceholders(t('treatmentPlans.quantityOf'), { name: material.item_name })}
      className={`${rowInputClass} w-24`}
      min={0}
      step={isMeasuredUnit(material.item_unit) ? 0.01 : 1}
      value={text}
      onChange={(e) => setText(e.target.value)}
      onBlur={() => void commit()}
      onKeyDown={(e) => {
        if (e.key === 'Enter') (e.target as HTMLInputElement).blur();
      }}
    />
  );
}

function MilestoneEditor({ milestone, onDone }: { milestone: Milestone; onDone: (saved: boolean) => void }) {
  const { t } = useLanguage();
  const toast = useToast();
  const opened = { title: milestone.title, description: milestone.description ?? '', day_offset: milestone.day_offset };
  const [title, setTitle] = useState(opened.title);
  const [description, setDescription] = useState(opened.description);
  const [day, setDay] = useState(milestone.day_offset === null ? '' : String(milestone.day_offset));
  const save = async () => {
    if (title.trim() === '') {
      toast.error(t('common.error'), t('treatmentPlans.milestoneTitleRequired'));
      return;
    }
    const input = changedFields(opened, { title: title.trim(), description: description.trim(), day_offset: dayOffset(day) });
    try {
      if (Object.keys(input).length > 0) await invokeCommand('update_template_milestone', { milestoneId: milestone.id, input });
      onDone(true);
    } catch (error) {
      toast.error(t('common.error'), errorText(error));
    }
  };
  return (
    <div className="flex flex-wrap items-center gap-2">
      <input aria-label={t('treatmentPlans.milestonePlaceholder')} className={`${rowInputClass} min-w-[10rem] flex-1`} value={title} onChange={(e) => setTitle(e.target.value)} />
      <input
        type="number"
        aria-label={t('treatmentPlans.milestoneDayPlaceholder')}
        title={t('treatmentPlans.milestoneDayTooltip')}
        className={`${rowInputClass} w-20`}
        min={0}
        step={1}
        value={day}
        onChange={(e) => setDay(e.target.value)}
      />
      <input aria-label={t('treatmentPlans.milestoneDescPlaceholder')} className={`${rowInputClass} min-w-[10rem] flex-1`} value={description} onChange={(e) => setDescription(e.target.value)} />
      <button type="button" className="btn-outline px-2 py-1 text-sm" onClick={() => onDone(false)}>
        {t('common.cancel')}
      </button>
      <button type="button" className="btn-primary px-2 py-1 text-sm" onClick={() => void save()}>
        {t('common.save')}
      </button>
    </div>
  );
}

function MilestonesPanel({ template, onChanged }: { template: TreatmentPlanTemplate; onChanged: () => void }) {
  const { t } = useLanguage();
  const toast = useToast();
  const confirmDelete = useDangerConfirm();
  const [editing, setEditing] = useState<string | null>(null);
  const [title, setTitle] = useState('');
  const [day, setDay] = useState('');
  const [description, setDescription] = useState('');
  const fail = (error: unknown) => toast.error(t('common.error'), errorText(error));
  const add = async () => {
    try {
      await invokeCommand('add_template_milestone', {
        input: { template_id: template.id, title: title.trim(), description: textOrNull(description), day_offset: dayOffset(day), order_index: template.milestones.length },
      });
      setTitle('');
      setDay('');
      setDescription('');
      onChanged();
    } catch (error) {
      fail(error);
    }
  };
  const remove = (m: Milestone) =>
    confirmDelete(t('treatmentPlans.deleteMilestone'), fillPlaceholders(t('treatmentPlans.deleteMilestoneConfirm'), { name: m.title }), async () => {
      await invokeCommand('delete_template_milestone', { milestoneId: m.id });
      onChanged();
    });
  return (
    <div className="space-y-2">
      <h3 className="text-sm font-semibold">{t('treatmentPlans.milestones')}</h3>
      {template.milestones.length === 0 && <p className="text-sm text-gray-600 dark:text-gray-400">{t('treatmentPlans.noMilestones')}</p>}
      <ul className="space-y-1">
        {template.milestones.map((m) => (
          <li key={m.id} className="text-sm" data-testid="milestone">
            {editing === m.id ? (
              <MilestoneEditor
                milestone={m}
                onDone={(saved) => {
                  setEditing(null);
                  if (saved) onChanged();
                }}
              />
            ) : (
              <div className="flex flex-wrap items-center gap-2">
                <span className="font-medium">{m.title}</span>
                {m.day_offset !== null && <span className="rounded bg-blue-100 px-1.5 text-xs text-blue-800 dark:bg-blue-900/40 dark:text-blue-200">{fillPlaceholders(t('treatmentPlans.dayN'), { n: m.day_offset })}</span>}
                {m.description && (
                  <span className="min-w-0 flex-1 truncate text-gray-600 dark:text-gray-400" title={m.description}>
                    {m.description}
                  </span>
                )}
                <span className="ml-auto flex gap-1">
                  <button type="button" className="rounded px-2 py-1 text-primary-700 hover:bg-gray-100 dark:text-primary-300 dark:hover:bg-gray-800" onClick={() => setEditing(m.id)}>
                    {t('common.edit')}
                  </button>
                  <button type="button" className="rounded px-2 py-1 text-red-600 hover:bg-red-50 dark:text-red-400 dark:hover:bg-red-900/30" onClick={() => remove(m)}>
                    {t('common.delete')}
                  </button>
                </span>
              </div>
            )}
          </li>
        ))}
      </ul>
      <div className="flex flex-wrap items-center gap-2">
        <input aria-label={t('treatmentPlans.milestonePlaceholder')} placeholder={t('treatmentPlans.milestonePlaceholder')} className={`${rowInputClass} min-w-[10rem] flex-1`} value={title} onChange={(e) => setTitle(e.target.value)} />
        <input
          type="number"
          aria-label={t('treatmentPlans.milestoneDayPlaceholder')}
          placeholder={t('treatmentPlans.milestoneDayPlaceholder')}
          title={t('treatmentPlans.milestoneDayTooltip')}
          className={`${rowInputClass} w-20`}
          min={0}
          step={1}
          value={day}
          onChange={(e) => setDay(e.target.value)}
        />
        <input aria-label={t('treatmentPlans.milestoneDescPlaceholder')} placeholder={t('treatmentPlans.milestoneDescPlaceholder')} className={`${rowInputClass} min-w-[10rem] flex-1`} value={description} onChange={(e) => setDescription(e.target.value)} />
        <button type="button" className="btn-outline" disabled={title.trim() === ''} onClick={() => void add()}>
          {t('common.add')}
        </button>
      </div>
    </div>
  );
}

type TemplateRecord = {
  name: string;
  description: string | null;
  diagnosis: string | null;
  notes: string | null;
  expected_sessions: number;
  estimated_duration_days: number | null;
  color: string;
};

function recordOf(tpl: TreatmentPlanTemplate | null): TemplateRecord {
  return {
    name: tpl?.name ?? '',
    description: tpl?.description ?? null,
    diagnosis: tpl?.diagnosis ?? null,
    notes: tpl?.notes ?? null,
    expected_sessions: tpl?.expected_sessions ?? 1,
    estimated_duration_days: tpl?.estimated_duration_days ?? null,
    color: tpl?.color ?? '#3b82f6',
  };
}

function TemplateDialog({
  template,
  items,
  onClose,
  onChanged,
}: {
  template: TreatmentPlanTemplate | null;
  items: readonly PickerItem[];
  onClose: () => void;
  onChanged: () => void;
}) {
  const { t } = useLanguage();
  const toast = useToast();
  const confirmDelete = useDangerConfirm();
  const saveNewTemplate = useSaveNewTemplate();
  const [opened] = useState(() => recordOf(template));
  const [name, setName] = useState(opened.name);
  const [sessions, setSessions] = useState(String(opened.expected_sessions));
  const [days, setDays] = useState(opened.estimated_duration_days === null ? '' : String(opened.estimated_duration_days));
  const [diagnosis, setDiagnosis] = useState(opened.diagnosis ?? '');
  const [description, setDescription] = useState(opened.description ?? '');
  const [notes, setNotes] = useState(opened.notes ?? '');
  const [color, setColor] = useState(opened.color);
  const [pending, setPending] = useState<PendingMaterial[]>([]);
  const createdId = useRef<string | null>(null);

  const record = (): TemplateRecord => {
    const s = Math.trunc(readNumber(sessions, 1));
    const d = days.trim() === '' ? null : Math.trunc(readNumber(days, 0));
    return {
      name: name.trim(),
      description: textOrNull(description),
      diagnosis: textOrNull(diagnosis),
      notes: textOrNull(notes),
      expected_sessions: Math.max(1, s),
      estimated_duration_days: d === null ? null : Math.max(0, d),
      color,
    };
  };

  const saveNew = async () => {
    const entries = pending;
    const failed = await saveNewTemplate({
      created: createdId,
      input: record(),
      createCommand: 'create_treatment_plan_template',
      updateCommand: 'update_treatment_plan_template',
          entries,
      addEntry: (templateId, m: PendingMaterial) =>
        invokeCommand('add_template_material', { input: { template_id: templateId, inventory_item_id: m.inventory_item_id, planned_quantity: m.planned_quantity, notes: null } }),
      entryName: (m) => m.item_name,
      texts: {
        failed: 'treatmentPlans.materialAddFailed',
        partialTitle: 'treatmentPlans.createdPartialTitle',
        partialKeys: { only: 'treatmentPlans.createdPartialBodyOnly', single: 'treatmentPlans.createdPartialBodySingle', many: 'treatmentPlans.createdPartialBody' },
      },
    });
    if (failed.length > 0) {
      setPending(failed);
      onChanged();
      return;
    }
    toast.success(t('treatmentPlans.createdTitle'));
    onClose();
    onChanged();
  };

  const saveEdit = async (tpl: TreatmentPlanTemplate) => {
    const input = changedFields(opened, record());
    await invokeCommand('update_treatment_plan_template', { templateId: tpl.id, input });
    toast.success(t('treatmentPlans.updatedTitle'));
    onClose();
    onChanged();
  };

  const save = () => (template ? saveEdit(template) : saveNew());

  const askDelete = (tpl: TreatmentPlanTemplate) =>
    confirmDelete(t('treatmentPlans.deleteConfirmTitle'), t('treatmentPlans.deleteConfirmMessage'), async () => {
      await invokeCommand('delete_treatment_plan_template', { templateId: tpl.id });
      let stillThere = false;
      try {
        stillThere = (await invokeCommand<TreatmentPlanTemplate | null>('get_treatment_plan_template', { templateId: tpl.id })) !== null;
      } catch (error) {
        console.error('reading the template back failed', error);
      }
      if (stillThere) {
        toast.info(t('treatmentPlans.archivedInUseTitle'), t('treatmentPlans.archivedInUseBody'), 8_000);
      } else {
        toast.success(t('treatmentPlans.deletedTitle'));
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
      title={template ? t('treatmentPlans.editTemplate') : t('treatmentPlans.newTemplate')}
      onClose={onClose}
      onDelete={template ? () => askDelete(template) : undefined}
      onSave={save}
      canSave={name.trim() !== ''}
    >
      {field('tpt-name', t('treatmentPlans.nameField'), <input id="tpt-name" autoFocus className={inputClass()} value={name} onChange={(e) => setName(e.target.value)} />, true)}
      <div className="grid gap-4 sm:grid-cols-2">
        {field('tpt-sessions', t('treatmentPlans.expectedSessions'), <input id="tpt-sessions" type="number" min={1} step={1} className={inputClass()} value={sessions} onChange={(e) => setSessions(e.target.value)} />)}
        {field('tpt-days', t('treatmentPlans.estimatedDays'), <input id="tpt-days" type="number" min={0} step={1} placeholder="-" className={inputClass()} value={days} onChange={(e) => setDays(e.target.value)} />)}
      </div>
      {field('tpt-diagnosis', t('treatmentPlans.diagnosis'), <input id="tpt-diagnosis" className={inputClass()} value={diagnosis} onChange={(e) => setDiagnosis(e.target.value)} />)}
      {field('tpt-description', t('treatmentPlans.descriptionField'), <textarea id="tpt-description" rows={2} className={inputClass()} value={description} onChange={(e) => setDescription(e.target.value)} />)}
      {field('tpt-notes', t('treatmentPlans.clinicalNotes'), <textarea id="tpt-notes" rows={2} className={inputClass()} value={notes} onChange={(e) => setNotes(e.target.value)} />)}
      {field('tpt-color', t('treatmentPlans.color'), <input id="tpt-color" type="color" className="h-9 w-16 rounded border border-gray-300 dark:border-gray-700" value={color} onChange={(e) => setColor(e.target.value)} />)}
      {template ? (
        <div className="space-y-2 border-t border-gray-200 pt-4 dark:border-gray-800">
          <p className="text-sm text-gray-600 dark:text-gray-400">{t('treatmentPlans.materialsSaveImmediately')}</p>
          <MaterialsEditor template={template} items={items} onChanged={onChanged} />
        </div>
      ) : (
        <div className="space-y-2 border-t border-gray-200 pt-4 dark:border-gray-800">
          <h3 className="text-sm font-semibold">{t('treatmentPlans.plannedMaterials')}</h3>
          <p className="text-sm text-gray-600 dark:text-gray-400">{t('treatmentPlans.materialsHint')}</p>
          <ul className="space-y-1">
            {pending.map((m) => (
              <li key={m.inventory_item_id} className="flex items-center gap-2 text-sm" data-testid="pending-material">
                <span className="flex-1 font-medium">{m.item_name}</span>
                <span>
                  {quantityWithUnit(t, m.planned_quantity, m.item_unit)}
                </span>
                <button type="button" className="rounded px-2 py-1 text-red-600 hover:bg-red-50 dark:text-red-400 dark:hover:bg-red-900/30" onClick={() => setPending((list) => list.filter((x) => x !== m))}>
                  {t('common.remove')}
                </button>
              </li>
            ))}
          </ul>
          <MaterialAdder
            items={items}
            onAdd={(item, quantity) => setPending((list) => addPendingMaterial(list, { inventory_item_id: item.id, item_name: item.name, item_unit: item.unit, planned_quantity: quantity }))}
          />
        </div>
      )}
    </TemplateDialogFrame>
  );
}

export function TreatmentPlansPage() {
  const { t } = useLanguage();
  const { hasPermission } = useAccess();
  const canCreate = hasPermission(Permissions.RECORDS_CREATE);
  const { templates, items, loading, loadError, dialog, setDialog, reload } = useTemplatePage<TreatmentPlanTemplate>('list_treatment_plan_templates', 'treatment_plan_template');

  return (
    <>
      <TemplateList
        texts={{
          title: t('treatmentPlans.templatesTitle'),
          subtitle: t('treatmentPlans.templatesSubtitle'),
          newTemplate: t('treatmentPlans.newTemplate'),
          search: t('treatmentPlans.searchTemplates'),
          pagination: t('treatmentPlans.pagination'),
          toggle: t('treatmentPlans.toggleDetails'),
          details: t('treatmentPlans.details'),
          emptyTitle: t('empty.noTreatmentPlansTitle'),
          emptyDescription: t('empty.noTreatmentPlansDesc'),
          emptyAction: t('empty.addTreatmentPlan'),
        }}
        templates={templates}
        loading={loading}
        loadError={loadError}
        onRetry={reload}
        canCreate={canCreate}
        emptyActionShown={canCreate}
        onNew={() => setDialog({ template: null })}
        onEdit={(template) => setDialog({ template })}
        badges={(tpl) =>
          tpl.expected_sessions > 1 && (
            <span className="rounded-full bg-gray-100 px-2 py-0.5 text-xs text-gray-700 dark:bg-gray-800 dark:text-gray-300">{pluralize(t, 'treatmentPlans.sessionsCount', tpl.expected_sessions)}</span>
          )
        }
        capacity={(tpl) => (
          <CapacityBadge capacity={tpl.capacity_applications} unlimitedText={t('treatmentPlans.capacityUnlimited')} unitText={t('treatmentPlans.capacityUnit')} unitTextOne={t('treatmentPlans.capacityUnitOne')} zeroText={t('treatmentPlans.capacityZero')} />
        )}
        expanded={(tpl) => (
          <div className="grid gap-6 lg:grid-cols-2">
            <MilestonesPanel template={tpl} onChanged={reload} />
            <MaterialsEditor template={tpl} items={items} onChanged={reload} />
          </div>
        )}
      />
      {dialog && <TemplateDialog template={dialog.template} items={items} onClose={() => setDialog(null)} onChanged={reload} />}
    </>
  );
}

export default TreatmentPlansPage;
