// The categories dialog: add, edit and delete inventory categories.
import { useId, useState } from 'react';
import { useConfirmDialog } from '../../components/ConfirmDialog';
import { useToast } from '../../components/Toast';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders, pluralize } from '../../i18n/lookup';
import { invokeCommand } from '../../lib/commands';
import { ColorField } from './ColorField';
import { ImageField, Picture } from './ImageField';
import {
  EMPTY_CATEGORY_FORM,
  categoryCreateInput,
  categoryFormFrom,
  categoryInUseCount,
  categoryUpdateInput,
  type CategoryForm,
  categoryDescriptionLabel,
  categoryLabel,
} from './inventoryLogic';
import { FieldLabel, Modal, inputClass } from '../../components/Modal';
import type { InventoryCategory } from '../../lib/types/inventory';
import { errorText } from '../../lib/errorText';


export function CategoriesDialog({
  categories,
  itemCounts,
  onClose,
  onChanged,
}: {
  categories: InventoryCategory[];
  itemCounts: Map<string, number>;
  onClose: () => void;
  onChanged: () => void;
}) {
  const { t } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirmDialog();
  const id = useId();
  const [editing, setEditing] = useState<InventoryCategory | null>(null);
  const [form, setForm] = useState<CategoryForm>(EMPTY_CATEGORY_FORM);
  const [nameError, setNameError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);

  const reset = () => {
    setEditing(null);
    setForm(EMPTY_CATEGORY_FORM);
    setNameError(null);
  };
  const set = (field: keyof CategoryForm, value: string) => setForm((f) => ({ ...f, [field]: value }));

  const save = async () => {
    if (saving) return;
    if (form.name.trim() === '') {
      setNameError(t('inventory.categoryNameRequired'));
      return;
    }
    setSaving(true);
    try {
      if (editing) {
        await invokeCommand('update_inventory_category', {
          id: editing.id,
          input: categoryUpdateInput(categoryFormFrom(editing), form),
        });
        toast.success(t('inventory.categoryUpdated'), t('inventory.categoryUpdatedDesc'));
        onChanged();
      } else {
        await invokeCommand('create_inventory_category', { input: categoryCreateInput(form) });
        toast.success(t('inventory.categoryCreated'), t('inventory.categoryCreatedDesc'));
        onChanged();
      }
      reset();
    } catch (error) {
      toast.error(t('common.error'), errorText(error));
    } finally {
      setSaving(false);
    }
  };

  const askDelete = (category: InventoryCategory) => {
    const count = itemCounts.get(category.id) ?? 0;
    const detail = count > 0 ? pluralize(t, 'inventory.deleteCategoryHasItems', count) : t('inventory.uncategorizedWarning');
    confirm({
      title: t('inventory.deleteCategory'),
      message: `${fillPlaceholders(t('inventory.deleteCategoryConfirm'), { name: category.name })} ${detail}`,
      variant: 'danger',
      confirmText: t('common.delete'),
      cancelText: t('common.cancel'),
      onConfirm: async () => {
        try {
          await invokeCommand('delete_inventory_category', { id: category.id });
          toast.success(t('inventory.categoryDeleted'), t('inventory.categoryDeletedDesc'));
          onChanged();
          if (editing?.id === category.id) reset();
        } catch (error) {
          const text = errorText(error);
          const inUse = categoryInUseCount(text);
          if (inUse !== null)
            toast.error(t('inventory.deleteCategoryBlocked'), pluralize(t, 'inventory.deleteCategoryBlockedDesc', inUse));
          else toast.error(t('common.error'), text);
        }
      },
    });
  };

  return (
    <Modal title={t('inventory.manageCategories')} onClose={onClose} wide>
      <section className="space-y-3">
        <h3 className="text-sm font-semibold">{editing ? t('inventory.editCategory') : t('inventory.addNewCategory')}</h3>
        <div>
          <FieldLabel htmlFor={`${id}-name`} required>
            {t('inventory.categoryName')}
          </FieldLabel>
          <input
            id={`${id}-name`}
            className={inputClass(nameError ?? undefined)}
            value={form.name}
            placeholder={t('inventory.categoryNamePlaceholder')}
            onChange={(e) => {
              set('name', e.target.value);
              if (e.target.value.trim() !== '') setNameError(null);
            }}
          />
          {nameError && <p className="mt-1 text-xs text-red-600 dark:text-red-400">{nameError}</p>}
        </div>
        <div>
          <FieldLabel htmlFor={`${id}-description`}>{t('common.description')}</FieldLabel>
          <input
            id={`${id}-description`}
            className={inputClass()}
            value={form.description}
            placeholder={t('inventory.optionalDescription')}
            onChange={(e) => set('description', e.target.value)}
          />
        </div>
        <ColorField id={`${id}-color`} label={t('inventory.color')} value={form.color} fallback={'#6366f1'} onChange={(v) => set('color', v)} />
        <ImageField value={form.image_url} color={form.color} name={form.name} onChange={(url) => set('image_url', url)} />
        <div className="flex justify-end gap-2">
          {editing && (
            <button type="button" className="btn-outline" onClick={reset}>
              {t('inventory.cancelEdit')}
            </button>
          )}
          <button type="button" className="btn-primary" disabled={saving || form.name.trim() === ''} onClick={() => void save()}>
            {saving ? t('inventory.saving') : editing ? t('inventory.updateCategory') : t('inventory.addCategory')}
          </button>
        </div>
      </section>
      <section className="space-y-2 border-t border-gray-200 pt-4 dark:border-gray-800">
        <h3 className="text-sm font-semibold">{t('inventory.existingCategories')}</h3>
        {categories.length === 0 ? (
          <p className="text-sm text-gray-500">{t('inventory.noCategories')}</p>
        ) : (
          <ul className="divide-y divide-gray-100 dark:divide-gray-800">
            {categories.map((c) => (
              <li key={c.id} className="flex items-center gap-3 py-2">
                <Picture url={c.image_url} color={c.color} name={categoryLabel(t, c.id, c.name)} size={28} />
                <div className="min-w-0 flex-1">
                  <div className="font-medium">{categoryLabel(t, c.id, c.name)}</div>
                  {c.description && <div className="truncate text-xs text-gray-500">{categoryDescriptionLabel(t, c.id, c.description)}</div>}
                </div>
                <button
                  type="button"
                  className="btn-outline px-2 py-1 text-xs"
                  onClick={() => {
                    setEditing(c);
                    setForm(categoryFormFrom(c));
                    setNameError(null);
                  }}
                >
                  {t('common.edit')}
                </button>
                <button type="button" className="btn-outline px-2 py-1 text-xs text-red-600" onClick={() => askDelete(c)}>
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
