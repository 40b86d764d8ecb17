// The record template manager: lists the templates of the practice's
// specialty and creates, edits, clones and deletes them. Shown in the note
// form's "Manage templates" overlay and in the settings page.

import { useCallback, useId, useState } from 'react';
import { Plus } from 'lucide-react';
import { useConfirmDialog } from '../../components/ConfirmDialog';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { Pager, paginate } from '../../components/pagination';
import { SearchInput } from '../../components/SearchInput';
import { Spinner } from '../../components/Spinner';
import { useToast } from '../../components/Toast';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders, pluralize } from '../../i18n/lookup';
import { invokeCommand } from '../../lib/commands';
import { SPECIALTIES } from '../../lib/specialties';
import { useSpecialty } from '../../state/SpecialtyProvider';
import {
  FIELD_TYPES,
  deleteTemplate,
  displayText,
  listTemplates,
  saveTemplate,
  templateSpecialty,
  type FieldType,
  type RecordTemplate,
} from '../../lib/records/recordTemplate.service';
import {
  editorForClone,
  editorForEdit,
  editorForNew,
  newRow,
  templateInput,
  type EditorRow,
  type EditorState,
} from '../../lib/records/templateEditor';
import { errorText } from '../../lib/errorText';
import { useRead } from '../../lib/useRead';

export const TEMPLATE_PAGE_SIZE = 15;
export const TEMPLATE_SEARCH_FROM = 16;


export function TemplateManager() {
  const { t } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirmDialog();
  const { specialties } = useSpecialty();
  const [busy, setBusy] = useState(false);
  const [search, setSearch] = useState('');
  const [page, setPage] = useState(0);
  const [editor, setEditor] = useState<EditorState | null>(null);

  const specialty = templateSpecialty(specialties);
  const read = useRead(useCallback(() => listTemplates(specialty), [specialty]));
  const loading = read.loading || read.reloading;
  const load = read.reload;
  const loadFailed = read.error !== null;
  const templates = (!loadFailed && read.data) || [];

  const needle = search.trim().toLowerCase();
  const filtered = needle ? templates.filter((tpl) => tpl.name.toLowerCase().includes(needle)) : templates;
  const shown = paginate(filtered, TEMPLATE_PAGE_SIZE, page);

  const remove = async (template: RecordTemplate) => {
    setBusy(true);
    let count = 0;
    try {
      const records = (await invokeCommand<{ template_id: string | null }[] | null>('get_records')) ?? [];
      count = records.filter((r) => r.template_id === template.id).length;
    } catch (error) {
      console.error('[templates] Could not count the notes of a template:', error);
    }
    setBusy(false);
    confirm({
      title: t('templates.deleteTitle'),
      message: count > 0 ? pluralize(t, 'templates.deleteConfirmInUse', count) : t('templates.deleteConfirm'),
      variant: 'danger',
      confirmText: t('common.delete'),
      onConfirm: async () => {
        setBusy(true);
        try {
          await deleteTemplate(template.id);
          await load();
          toast.success(fillPlaceholders(t('templates.deleted'), { name: template.name }));
        } catch (error) {
          toast.error(t('common.error'), errorText(error));
        } finally {
          setBusy(false);
        }
      },
    });
  };

  if (editor) {
    return (
      <TemplateEditor
        state={editor}
        onChange={setEditor}
        onCancel={() => setEditor(null)}
        onSaved={async () => {
          setEditor(null);
          await load();
          toast.success(t('templates.saved'));
        }}
      />
    );
  }

  return (
    <section className="space-y-4" aria-busy={loading || busy}>
      <header className="flex flex-wrap items-start justify-between gap-3">
        <div>
          <h2 className="text-lg font-semibold text-gray-900 dark:text-gray-100">{t('templates.title')}</h2>
          <p className="mt-1 max-w-2xl text-sm text-gray-600 dark:text-gray-400">{t('templates.hint')}</p>
        </div>
        <button type="button" className="btn-primary" disabled={busy} onClick={() => setEditor(editorForNew(specialties))}>
          <Plus aria-hidden="true" className="h-4 w-4" />
          {t('templates.new')}
        </button>
      </header>
      {loadFailed && <LoadFailedNotice onRetry={() => void load()} />}
      {templates.length >= TEMPLATE_SEARCH_FROM && (
        <SearchInput
          value={search}
          onChange={(v) => {
            setSearch(v);
            setPage(0);
          }}
          label={t('templates.search')}
          placeholder={t('templates.search')}
        />
      )}
      {loading ? (
        <div className="flex justify-center py-6">
          <Spinner />
        </div>
      ) : templates.length === 0 && !loadFailed ? (
        <p className="text-sm text-gray-500">{t('templates.none')}</p>
      ) : (
        <ul className="divide-y divide-gray-200 rounded-md border border-gray-200 dark:divide-gray-800 dark:border-gray-800">
          {shown.items.map((template) => {
            const name = displayText(t, template.name);
            const builtIn = template.is_system === 1;
            return (
              <li key={template.id} className="flex flex-wrap items-center justify-between gap-2 px-4 py-3">
                <span className="flex items-center gap-2">
                  <span className="font-medium text-gray-900 dark:text-gray-100">{name}</span>
                  {builtIn && (
                    <span className="rounded-full bg-gray-100 px-2 py-0.5 text-xs text-gray-700 dark:bg-gray-800 dark:text-gray-300">
                      {t('templates.builtIn')}
                    </span>
                  )}
                </span>
                <span className="flex gap-2">
                  {!builtIn && (
                    <button type="button" className="btn-outline px-3 py-1 text-sm" disabled={busy} aria-label={`${t('common.edit')} ${name}`} onClick={() => setEditor(editorForEdit(template, t))}>
                      {t('common.edit')}
                    </button>
                  )}
                  <button type="button" className="btn-outline px-3 py-1 text-sm" disabled={busy} aria-label={`${t('templates.clone')} ${name}`} onClick={() => setEditor(editorForClone(template, t))}>
                    {t('templates.clone')}
                  </button>
                  {!builtIn && (
                    <button type="button" className="btn-outline px-3 py-1 text-sm text-red-700" disabled={busy} aria-label={`${t('common.delete')} ${name}`} onClick={() => void remove(template)}>
                      {t('common.delete')}
                    </button>
                  )}
                </span>
              </li>
            );
          })}
        </ul>
      )}
      <Pager page={shown.page} pageCount={shown.pageCount} onPageChange={setPage} label={t('templates.pages')} />
    </section>
  );
}

function TemplateEditor({
  state,
  onChange,
  onCancel,
  onSaved,
}: {
  state: EditorState;
  onChange: (next: EditorState) => void;
  onCancel: () => void;
  onSaved: (saved: RecordTemplate) => Promise<void>;
}) {
  const { t } = useLanguage();
  const toast = useToast();
  const ids = useId();
  const [saving, setSaving] = useState(false);
  const setRow = (rowId: string, patch: Partial<EditorRow>) =>
    onChange({ ...state, rows: state.rows.map((r) => (r.rowId === rowId ? { ...r, ...patch } : r)) });

  const save = async () => {
    setSaving(true);
    try {
      const saved = await saveTemplate(templateInput(state));
      await onSaved(saved);
    } catch (error) {
      toast.error(t('common.error'), errorText(error));
    } finally {
      setSaving(false);
    }
  };

  return (
    <form
      className="space-y-4"
      onSubmit={(e) => {
        e.preventDefault();
        if (!saving && state.name.trim() !== '') void save();
      }}
    >
      <div className="grid gap-4 sm:grid-cols-2">
        <div>
          <label className="label" htmlFor={`${ids}-name`}>
            {t('templates.name')}
          </label>
          <input id={`${ids}-name`} className="input" value={state.name} onChange={(e) => onChange({ ...state, name: e.target.value })} />
        </div>
        <div>
          <label className="label" htmlFor={`${ids}-specialty`}>
            {t('templates.specialty')}
          </label>
          <select id={`${ids}-specialty`} className="input" value={state.specialty} onChange={(e) => onChange({ ...state, specialty: e.target.value })}>
            <option value="">{t('templates.allSpecialties')}</option>
            {SPECIALTIES.map((s) => (
              <option key={s} value={s}>
                {t(`specialty.${s}`)}
              </option>
            ))}
          </select>
        </div>
      </div>
      <fieldset className="space-y-2">
        <legend className="label">{t('templates.fields')}</legend>
        {state.rows.map((row, i) => (
          <div key={row.rowId} className="grid grid-cols-1 items-end gap-2 sm:grid-cols-[2fr_1fr_1fr_auto]">
            <div>
              <label className="text-xs text-gray-600 dark:text-gray-400" htmlFor={`${ids}-label-${i}`}>
                {t('templates.label')}
              </label>
              <input id={`${ids}-label-${i}`} className="input" value={row.label} onChange={(e) => setRow(row.rowId, { label: e.target.value })} />
            </div>
            <div>
              <label className="text-xs text-gray-600 dark:text-gray-400" htmlFor={`${ids}-type-${i}`}>
                {t('templates.type')}
              </label>
              <select id={`${ids}-type-${i}`} className="input" value={row.type} onChange={(e) => setRow(row.rowId, { type: e.target.value as FieldType })}>
                {FIELD_TYPES.map((type) => (
                  <option key={type} value={type}>
                    {t(`fieldType.${type}`)}
                  </option>
                ))}
              </select>
            </div>
            <div>
              <label className="text-xs text-gray-600 dark:text-gray-400" htmlFor={`${ids}-unit-${i}`}>
                {t('templates.unit')}
              </label>
              <input id={`${ids}-unit-${i}`} className="input" value={row.unit} onChange={(e) => setRow(row.rowId, { unit: e.target.value })} />
            </div>
            <button type="button" className="btn-outline px-3 py-2 text-sm" onClick={() => onChange({ ...state, rows: state.rows.filter((r) => r.rowId !== row.rowId) })}>
              {t('common.remove')}
            </button>
            {row.type === 'select' && (
              <div className="sm:col-span-4">
                <label className="text-xs text-gray-600 dark:text-gray-400" htmlFor={`${ids}-choices-${i}`}>
                  {t('templates.choices')}
                </label>
                <input
                  id={`${ids}-choices-${i}`}
                  className="input"
                  placeholder={t('templates.choicesPlaceholder')}
                  value={row.choices}
                  onChange={(e) => setRow(row.rowId, { choices: e.target.value })}
                />
              </div>
            )}
          </div>
        ))}
        <button type="button" className="btn-outline px-3 py-1 text-sm" onClick={() => onChange({ ...state, rows: [...state.rows, newRow()] })}>
          <Plus aria-hidden="true" className="h-4 w-4" />
          {t('templates.addField')}
        </button>
      </fieldset>
      <div className="flex justify-end gap-3">
        <button type="button" className="btn-secondary" onClick={onCancel}>
          {t('common.cancel')}
        </button>
        <button type="submit" className="btn-primary" disabled={saving || state.name.trim() === ''}>
          {saving && <Spinner size="sm" />}
          {t('common.save')}
        </button>
      </div>
    </form>
  );
}

export default TemplateManager;
