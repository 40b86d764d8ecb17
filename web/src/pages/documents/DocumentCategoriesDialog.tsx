// The practice's list of document categories: add, remove, save. The dialog
// edits a copy taken at the first change; Close drops it unsaved.
import { useId, useState } from 'react';
import { useConfirmDialog } from '../../components/ConfirmDialog';
import { useToast } from '../../components/Toast';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders } from '../../i18n/lookup';
import { invokeCommand } from '../../lib/commands';
import { Modal, inputClass } from '../../components/Modal';
import { badgeClass, categoryIdentity, isDuplicateCategory, ownCategoryLabel, type DocumentCategory } from '../../lib/documents/documents';
import { errorText } from '../../lib/errorText';


export function DocumentCategoriesDialog({
  categories,
  onSaved,
  onClose,
}: {
  categories: readonly DocumentCategory[];
  onSaved: (categoriesJson: string) => Promise<void>;
  onClose: () => void;
}) {
  const { t } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirmDialog();
  const id = useId();
  const [copy, setCopy] = useState<DocumentCategory[] | null>(null);
  const [text, setText] = useState('');
  const [saving, setSaving] = useState(false);
  const list = copy ?? categories;

  const add = () => {
    const name = text.trim();
    if (name === '') return;
    if (isDuplicateCategory(name, list)) {
      toast.error(t('documents.categoryExists'));
      return;
    }
    setCopy([...list, { key: null, name, color: 'gray' }]);
    setText('');
  };

  const remove = (category: DocumentCategory) => {
    const label = ownCategoryLabel(category, t);
    confirm({
      title: t('documents.removeCategoryTitle'),
      message: fillPlaceholders(t('documents.removeCategoryConfirm'), { name: label }),
      variant: 'danger',
      confirmText: t('common.remove'),
      cancelText: t('common.cancel'),
      onConfirm: () => setCopy((current) => (current ?? [...categories]).filter((c) => categoryIdentity(c) !== categoryIdentity(category))),
    });
  };

  const save = async () => {
    if (saving || copy === null) return;
    setSaving(true);
    const categoriesJson = JSON.stringify(copy.map((c) => ({ key: c.key, name: c.name, color: c.color })));
    try {
      await invokeCommand('save_document_categories', { categoriesJson });
      await onSaved(categoriesJson);
      setCopy(null);
      toast.success(t('documents.categoriesSaved'));
      onClose();
    } catch (error) {
      toast.error(t('documents.categoriesSaveFailed'), errorText(error));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Modal
      title={t('documents.categoriesTitle')}
      onClose={() => !saving && onClose()}
      footer={
        <>
          <button type="button" className="btn-secondary" disabled={saving} onClick={onClose}>
            {t('common.close')}
          </button>
          <button type="button" className="btn-primary" disabled={saving || copy === null} onClick={() => void save()}>
            {saving ? t('common.saving') : t('common.save')}
          </button>
        </>
      }
    >
      <p className="text-sm text-gray-600 dark:text-gray-400">{t('documents.categoriesSubtitle')}</p>
      {list.length === 0 ? (
        <div className="rounded-md border border-dashed border-gray-300 p-4 text-center text-sm dark:border-gray-700">
          <p className="font-medium">{t('documents.noCategories')}</p>
          <p className="text-gray-600 dark:text-gray-400">{t('documents.addOneCategory')}</p>
        </div>
      ) : (
        <ul className="flex flex-wrap gap-2">
          {list.map((c) => {
            const label = ownCategoryLabel(c, t);
            return (
              <li key={categoryIdentity(c)} className={`flex items-center gap-2 rounded-full px-3 py-1 text-sm ${badgeClass(c.color)}`}>
                {label}
                <button
                  type="button"
                  className="text-xs underline"
                  aria-label={fillPlaceholders(t('documents.removeCategory'), { name: label })}
                  disabled={saving}
                  onClick={() => remove(c)}
                >
                  {t('common.remove')}
                </button>
              </li>
            );
          })}
        </ul>
      )}
      <div>
        <label htmlFor={`${id}-new`} className="mb-1 block text-sm font-medium text-gray-700 dark:text-gray-300">
          {t('documents.addCategory')}
        </label>
        <div className="flex gap-2">
          <input
            id={`${id}-new`}
            className={inputClass()}
            value={text}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                add();
              }
            }}
          />
          <button type="button" className="btn-secondary" disabled={saving || text.trim() === ''} onClick={add}>
            {t('common.add')}
          </button>
        </div>
      </div>
    </Modal>
  );
}
