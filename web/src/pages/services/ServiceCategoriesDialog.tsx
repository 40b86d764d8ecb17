// The service categories dialog: add, edit and delete categories.
import { useId, useState } from 'react';
import { useConfirmDialog } from '../../components/ConfirmDialog';
import { useToast } from '../../components/Toast';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders } from '../../i18n/lookup';
import { invokeCommand } from '../../lib/commands';
import { FieldLabel, Modal, inputClass } from '../../components/Modal';
import {
  DEFAULT_CATEGORY_COLOR,
  EMPTY_CATEGORY_FORM,
  categoryFormFrom,
  categoryUpdateInput,
  type CategoryForm,
  type ServiceCategory,
} from './servicesLogic';

export function ServiceCategoriesDialog({
  categories,
  loadFailed,
  onClose,
  onError,
  onChanged,
}: {
  categories: ServiceCategory[];
  loadFailed: boolean;
  onClose: () => void;
  onError: (error: unknown) => void;
  onChanged: () => void;
}) {
  const { t } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirmDialog();
  const id = useId();
  const [editing, setEditing] = useState<ServiceCategory | null>(null);
  const [form, setForm] = useState<CategoryForm>(EMPTY_CATEGORY_FORM);
  const [busy, setBusy] = useState(false);
  const set = (field: keyof CategoryForm, value: string) => setForm((f) => ({ ...f, [field]: value }));
  const reset = () => {
    setEditing(null);
    setForm(EMPTY_CATEGORY_FORM);
  };

  const save = async () => {
    if (busy) return;
    if (form.name.trim() === '') {
      onError(new Error(t('validation.categoryNameRequired')));
      return;
    }
    setBusy(true);
    try {
      if (editing) {
        const input = categoryUpdateInput(categoryFormFrom(editing), form);
        await invokeCommand('update_service_category', { id: editing.id, input });
        onChanged();
        toast.success(t('services.categoryUpdated'));
      } else {
        await invokeCommand('create_service_category', { input: form });
        onChanged();
        toast.success(t('services.categoryCreated'));
      }
      reset();
    } catch (error) {
      onError(error);
    } finally {
      setBusy(false);
    }
  };

  const askDelete = (category: ServiceCategory) =>
    confirm({
      title: t('services.deleteCategory'),
      message: `${fillPlaceholders(t('services.deleteCategoryConfirm'), { name: category.name })} ${t('services.categoryRetain')}`,
      variant: 'danger',
      confirmText: t('common.delete'),
      cancelText: t('common.cancel'),
      onConfirm: async () => {
        try {
          await invokeCommand('delete_service_category', { id: category.id });
          onChanged();
          if (editing?.id === category.id) reset();
          toast.success(fillPlaceholders(t('services.categoryDeleted'), { name: category.name }));
        } catch (error) {
          onError(error);
        }
      },
    });

  return (
    <Modal title={t('services.manageCategoriesTitle')} onClose={onClose} wide>
      <section className="space-y-3">
        <h3 className="text-sm font-semibold">{editing ? t('services.editCategory') : t('services.addNewCategory')}</h3>
        <p className="text-xs text-gray-600 dark:text-gray-400">{t('services.categoryFormHint')}</p>
        <div>
          <FieldLabel htmlFor={`${id}-name`} required>
            {t('services.name')}
          </FieldLabel>
          <input
            id={`${id}-name`}
            className={inputClass()}
            value={form.name}
            title={t('services.categoryNameTooltip')}
            placeholder={t('services.categoryName')}
            onChange={(e) => set('name', e.target.value)}
          />
        </div>
        <div>
          <FieldLabel htmlFor={`${id}-description`}>{t('services.description')}</FieldLabel>
          <input
            id={`${id}-description`}
            className={inputClass()}
            value={form.description}
            title={t('services.categoryDescriptionTooltip')}
            placeholder={t('services.optionalDescription')}
            onChange={(e) => set('description', e.target.value)}
          />
        </div>
        <div>
          <FieldLabel htmlFor={`${id}-color`}>{t('inventory.color')}</FieldLabel>
          <div className="flex items-center gap-2">
            <input
              type="color"
              aria-label={t('inventory.color')}
              className="h-9 w-12 rounded border border-gray-300 dark:border-gray-700"
              value={/^#[0-9a-fA-F]{6}$/.test(form.color) ? form.color : DEFAULT_CATEGORY_COLOR}
              onChange={(e) => set('color', e.target.value)}
            />
            <input id={`${id}-color`} className={inputClass()} value={form.color} onChange={(e) => set('color', e.target.value)} />
          </div>
        </div>
        <div className="flex justify-end gap-2">
          {editing && (
            <button type="button" className="btn-outline" onClick={reset}>
              {t('services.cancelEdit')}
            </button>
          )}
          <button
            type="button"
            className="btn-primary"
            title={t('services.addCategoryTooltip')}
            disabled={busy || form.name.trim() === ''}
            onClick={() => void save()}
          >
            {busy ? t('common.loading') : editing ? t('services.updateCategory') : t('services.addCategory')}
          </button>
        </div>
      </section>
      <section className="space-y-2 border-t border-gray-200 pt-4 dark:border-gray-800">
        <h3 className="text-sm font-semibold">{t('services.existingCategories')}</h3>
        {categories.length === 0 ? (
          loadFailed ? (
            <p role="alert" className="text-sm text-red-600 dark:text-red-400">
              {t('services.categoriesLoadFailed')}
            </p>
          ) : (
            <p className="text-sm text-gray-500">{t('services.noCategories')}</p>
          )
        ) : (
          <ul className="divide-y divide-gray-100 dark:divide-gray-800" data-testid="service-categories">
            {categories.map((c) => (
              <li key={c.id} className={`flex items-center gap-3 px-2 py-2 ${editing?.id === c.id ? 'bg-primary-50 dark:bg-primary-900/30' : ''}`}>
                <span aria-hidden="true" className="h-3 w-3 shrink-0 rounded-full" style={{ backgroundColor: c.color ?? DEFAULT_CATEGORY_COLOR }} />
                <div className="min-w-0 flex-1">
                  <div className="font-medium">{c.name}</div>
                  {c.description && <div className="truncate text-xs text-gray-500">{c.description}</div>}
                </div>
                <button
                  type="button"
                  className="btn-outline px-2 py-1 text-xs"
                  aria-label={`${t('common.edit')}: ${c.name}`}
                  onClick={() => {
                    setEditing(c);
                    setForm(categoryFormFrom(c));
                  }}
                >
                  {t('common.edit')}
                </button>
                <button
                  type="button"
                  className="btn-outline px-2 py-1 text-xs text-red-600"
                  aria-label={`${t('common.delete')}: ${c.name}`}
                  onClick={() => askDelete(c)}
                >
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
