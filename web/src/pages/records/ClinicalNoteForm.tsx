// The clinical note dialog: a free-text note or one filled from a record
// template, written for a visit or edited. A template note saves a readable
// summary as its content and the raw values as JSON.

import { useCallback, useId, useRef, useState } from 'react';
import { AlertTriangle } from 'lucide-react';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { DialogFrame } from '../../components/DialogFrame';
import { Spinner } from '../../components/Spinner';
import { useToast } from '../../components/Toast';
import { useFocusTrap } from '../../components/useFocusTrap';
import { formatMediumDate } from '../../i18n/dates';
import { useLanguage } from '../../i18n/LanguageProvider';
import { recordTypeLabel } from '../../i18n/statusLabels';
import { invokeCommand } from '../../lib/commands';
import { useSpecialty } from '../../state/SpecialtyProvider';
import { Dialog } from '../../components/dialogs/Dialog';
import {
  DEFAULT_RECORD_TYPE,
  RECORD_TYPES,
  canSave,
  noteUpdateInput,
  noteValues,
  parseFieldValues,
  type FieldValue,
  type FieldValues,
  type NoteValues,
} from './noteForm';
import { displayText, listTemplates, parseFields, templateSpecialty, type RecordTemplate, type TemplateField } from '../../lib/records/recordTemplate.service';
import { TemplateManager } from '../../components/records/TemplateManager';
import { errorText } from '../../lib/errorText';
import { DateField } from '../../components/DateField';
import { useOnChange } from '../../lib/useOnChange';
import { useRead } from '../../lib/useRead';

export type NoteVisit = { patient_id: string; appointment_id: string | null; patient_name: string; appointment_date: string };

type StoredRecord = {
  id: string;
  record_type: string;
  title: string;
  content: string;
  template_id: string | null;
  field_values: string | null;
};


export function ClinicalNoteForm({
  visit,
  recordId,
  onClose,
  onSaved,
}: {
  visit: NoteVisit;
  recordId?: string;
  onClose: () => void;
  onSaved: () => void;
}) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { specialties } = useSpecialty();
  const ids = useId();
  const titleRef = useRef<HTMLInputElement>(null);
  const [templates, setTemplates] = useState<RecordTemplate[]>([]);
  const [templatesFailed, setTemplatesFailed] = useState(false);
  const [recordType, setRecordType] = useState<string>(DEFAULT_RECORD_TYPE);
  const [title, setTitle] = useState('');
  const [freeText, setFreeText] = useState('');
  const [templateId, setTemplateId] = useState('');
  const [values, setValues] = useState<FieldValues>({});
  const [baseline, setBaseline] = useState<NoteValues | null>(null);
  const [saving, setSaving] = useState(false);
  const [managing, setManaging] = useState(false);
  const trap = useFocusTrap<HTMLDivElement>(!managing, onClose, { initialFocus: titleRef });

  const loadTemplates = useCallback(async () => {
    try {
      setTemplates(await listTemplates(templateSpecialty(specialties)));
      setTemplatesFailed(false);
    } catch {
      setTemplates([]);
      setTemplatesFailed(true);
    }
  }, [specialties]);

  useRead(loadTemplates);

  // A note edited starts from the note as stored; unread (or gone), it
  // cannot be saved over.
  const stored = useRead(useCallback(() => (recordId ? invokeCommand<StoredRecord | null>('get_record', { id: recordId }) : Promise.resolve(null)), [recordId]));
  const prefillFailed = !!recordId && !stored.loading && (stored.error != null || !stored.data);
  const record = stored.data;
  useOnChange([record], () => {
    if (!record) return;
    const parsed = parseFieldValues(record.field_values);
    const isTemplate = !!record.template_id;
    setRecordType(record.record_type);
    setTitle(record.title);
    setFreeText(record.content);
    setTemplateId(record.template_id ?? '');
    setValues(parsed);
    setBaseline({
      record_type: record.record_type,
      title: record.title.trim(),
      content: isTemplate ? record.content : record.content.trim(),
      template_id: record.template_id ?? null,
      field_values: isTemplate ? JSON.stringify(parsed) : null,
    });
  });

  const template = templateId ? templates.find((tpl) => tpl.id === templateId) : undefined;
  const fields = template ? parseFields(template.fields) : [];
  const current = noteValues(
    { record_type: recordType, title, freeText, template: templateId ? { id: templateId, fields } : null, values },
    t,
  );
  const blocked = prefillFailed || (recordId !== undefined && baseline === null);
  const saveDisabled = blocked || saving || current.title === '' || (!templateId && current.content === '');

  const chooseFormat = (id: string) => {
    setTemplateId(id);
    setValues({});
    const chosen = templates.find((tpl) => tpl.id === id);
    if (chosen) setTitle(displayText(t, chosen.name));
  };

  const save = async () => {
    if (blocked || saving) return;
    if (templateId && !template) {
      toast.error(t('common.error'), t(templatesFailed ? 'records.templateUnresolvedNoSave' : 'records.templateMissingNoSave'));
      return;
    }
    if (!canSave(current)) return;
    setSaving(true);
    try {
      if (recordId && baseline) {
        const input = noteUpdateInput(baseline, current);
        await invokeCommand('update_record', { id: recordId, input });
        toast.success(t('records.noteUpdated'));
      } else {
        const input = { patient_id: visit.patient_id, appointment_id: visit.appointment_id, ...current };
        await invokeCommand<{ id: string }>('create_record', { input });
        toast.success(t('records.noteAdded'));
      }
      onSaved();
    } catch (error) {
      toast.error(t('common.error'), errorText(error));
    } finally {
      setSaving(false);
    }
  };

  const setValue = (key: string, value: FieldValue) => setValues((prev) => ({ ...prev, [key]: value }));

  return (
    <>
      <DialogFrame
        frameRef={trap}
        titleId={`${ids}-title`}
        title={<span className="text-gray-900 dark:text-gray-100">{t(recordId ? 'records.editNote' : 'records.addNote')}</span>}
        subtitle={
          <>
            {visit.patient_name} · {formatMediumDate(visit.appointment_date, language)}
          </>
        }
        widthClass="max-w-2xl"
        bodyClass=""
        footer={
          <div className="flex justify-end gap-3">
            <button type="button" className="btn-secondary" onClick={onClose}>
              {t('common.cancel')}
            </button>
            <button type="submit" form={`${ids}-form`} className="btn-primary" disabled={saveDisabled}>
              {saving && <Spinner size="sm" />}
              {t('common.save')}
            </button>
          </div>
        }
      >
        <form
          id={`${ids}-form`}
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          <fieldset disabled={saving} className="space-y-4">
            {prefillFailed && (
              <div role="alert" className="flex gap-2 rounded-md border border-red-300 bg-red-50 p-3 text-sm text-red-900">
                <AlertTriangle aria-hidden="true" className="h-4 w-4 shrink-0" />
                {t('records.prefillFailed')}
              </div>
            )}
            {templatesFailed && <LoadFailedNotice message={t('records.templatesLoadFailed')} onRetry={() => void loadTemplates()} />}
            <div className="grid gap-4 sm:grid-cols-2">
              <div>
                <label className="label" htmlFor={`${ids}-type`}>
                  {t('records.type')}
                </label>
                <select id={`${ids}-type`} className="input" value={recordType} onChange={(e) => setRecordType(e.target.value)}>
                  {!(RECORD_TYPES as readonly string[]).includes(recordType) && <option value={recordType}>{recordType}</option>}
                  {RECORD_TYPES.map((type) => (
                    <option key={type} value={type}>
                      {recordTypeLabel(t, type)}
                    </option>
                  ))}
                </select>
              </div>
              <div>
                <label className="label" htmlFor={`${ids}-format`}>
                  {t('records.format')}
                </label>
                <select id={`${ids}-format`} className="input" value={templateId} onChange={(e) => chooseFormat(e.target.value)}>
                  <option value="">{t('records.freeText')}</option>
                  {templateId && !template && <option value={templateId}>{templateId}</option>}
                  {templates.map((tpl) => (
                    <option key={tpl.id} value={tpl.id}>
                      {displayText(t, tpl.name)}
                    </option>
                  ))}
                </select>
                <button type="button" className="mt-1 text-sm text-primary-600 hover:underline" onClick={() => setManaging(true)}>
                  {t('records.manageTemplates')}
                </button>
              </div>
            </div>
            <div>
              <label className="label" htmlFor={`${ids}-note-title`}>
                {t('records.noteTitle')} *
              </label>
              <input ref={titleRef} id={`${ids}-note-title`} className="input" value={title} onChange={(e) => setTitle(e.target.value)} />
            </div>
            {templateId ? (
              <div className="space-y-3">
                <p className="text-sm text-gray-600 dark:text-gray-400">{t('records.structuredHint')}</p>
                {fields.map((field) => (
                  <FieldControl key={field.key} field={field} value={values[field.key]} onChange={(v) => setValue(field.key, v)} idBase={ids} />
                ))}
              </div>
            ) : (
              <div>
                <label className="label" htmlFor={`${ids}-content`}>
                  {t('records.content')} *
                </label>
                <textarea id={`${ids}-content`} className="input" rows={5} value={freeText} onChange={(e) => setFreeText(e.target.value)} />
              </div>
            )}
          </fieldset>
        </form>
      </DialogFrame>
      {managing && (
        <Dialog
          title={t('templates.manage')}
          wide
          onClose={() => setManaging(false)}
          footer={
            <button
              type="button"
              className="btn-primary"
              onClick={() => {
                setManaging(false);
                void loadTemplates();
              }}
            >
              {t('templates.done')}
            </button>
          }
        >
          <TemplateManager />
        </Dialog>
      )}
    </>
  );
}

function FieldControl({
  field,
  value,
  onChange,
  idBase,
}: {
  field: TemplateField;
  value: FieldValue | undefined;
  onChange: (value: FieldValue) => void;
  idBase: string;
}) {
  const { t } = useLanguage();
  const id = `${idBase}-field-${field.key}`;
  const label = `${displayText(t, field.label)}${field.unit ? ` (${field.unit})` : ''}`;
  const text = typeof value === 'string' || typeof value === 'number' ? String(value) : '';
  let control;
  switch (field.type) {
    case 'textarea':
      control = <textarea id={id} className="input" rows={3} placeholder={field.placeholder} value={text} onChange={(e) => onChange(e.target.value)} />;
      break;
    case 'number':
      control = (
        <input
          id={id}
          type="number"
          step="any"
          className="input"
          placeholder={field.placeholder}
          value={text}
          onChange={(e) => onChange(e.target.value === '' ? null : Number(e.target.value))}
        />
      );
      break;
    case 'boolean':
      control = <input id={id} type="checkbox" className="h-4 w-4" checked={value === true} onChange={(e) => onChange(e.target.checked)} />;
      break;
    case 'select':
      control = (
        <select id={id} className="input" value={text} onChange={(e) => onChange(e.target.value)}>
          <option value="" />
          {(field.options ?? []).map((option) => (
            <option key={option} value={option}>
              {displayText(t, option)}
            </option>
          ))}
        </select>
      );
      break;
    case 'date':
      control = <DateField id={id} value={text} onChange={onChange} />;
      break;
    case 'scale': {
      const min = typeof field.min === 'number' ? field.min : 0;
      const max = typeof field.max === 'number' ? field.max : 10;
      const recorded = typeof value === 'number';
      control = (
        <div className="flex items-center gap-3">
          <input
            id={id}
            type="range"
            min={min}
            max={max}
            step={1}
            className={`flex-1 ${recorded ? '' : 'opacity-50'}`}
            value={recorded ? value : min}
            aria-valuetext={recorded ? String(value) : t('templateForm.notRecorded')}
            onChange={(e) => onChange(Number(e.target.value))}
            onPointerUp={(e) => onChange(Number(e.currentTarget.value))}
            onKeyUp={(e) => onChange(Number(e.currentTarget.value))}
          />
          <span className="w-8 text-right text-sm">{recorded ? value : '-'}</span>
        </div>
      );
      break;
    }
    default:
      control = <input id={id} className="input" placeholder={field.placeholder} value={text} onChange={(e) => onChange(e.target.value)} />;
  }
  return (
    <div className={field.type === 'boolean' ? 'flex items-center gap-2' : ''}>
      {field.type === 'boolean' ? (
        <>
          {control}
          <label htmlFor={id} className="text-sm">
            {label}
          </label>
        </>
      ) : (
        <>
          <label className="label" htmlFor={id}>
            {label}
          </label>
          {control}
        </>
      )}
    </div>
  );
}

export default ClinicalNoteForm;
