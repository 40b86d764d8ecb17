// The new and edit service dialog.
import { useId, useState } from 'react';
import { changedFields } from '../../components/changedFields';
import { useLanguage } from '../../i18n/LanguageProvider';
import { invokeCommand } from '../../lib/commands';
import { FieldLabel, Modal, inputClass } from '../../components/Modal';
import {
  EMPTY_SERVICE_FORM,
  numberOr,
  serviceFormFrom,
  type ServiceCategory,
  type ServiceForm,
  type ServiceWithMaterials,
} from './servicesLogic';

export function ServiceDialog({
  service,
  categories,
  onClose,
  onSaved,
  onError,
}: {
  service: ServiceWithMaterials | null;
  categories: ServiceCategory[];
  onClose: () => void;
  onSaved: (saved: ServiceWithMaterials, created: boolean) => void;
  onError: (error: unknown) => void;
}) {
  const { t } = useLanguage();
  const id = useId();
  const [opened] = useState<ServiceForm>(() => (service ? serviceFormFrom(service) : EMPTY_SERVICE_FORM));
  const [form, setForm] = useState<ServiceForm>(opened);
  const [duration, setDuration] = useState(String(opened.default_duration));
  const [price, setPrice] = useState(String(opened.base_price));
  const [busy, setBusy] = useState(false);
  const set = <K extends keyof ServiceForm>(key: K, value: ServiceForm[K]) => setForm((f) => ({ ...f, [key]: value }));

  const submit = async () => {
    if (busy) return;
    if (form.name.trim() === '') {
      onError(new Error(t('validation.serviceNameRequired')));
      return;
    }
    const values: ServiceForm = { ...form, default_duration: numberOr(duration, 30), base_price: numberOr(price, 0) };
    setBusy(true);
    try {
      if (service) {
        const saved = await invokeCommand<ServiceWithMaterials>('update_service', { id: service.id, input: changedFields(opened, values) });
        onSaved({ ...service, ...saved }, false);
      } else {
        const saved = await invokeCommand<ServiceWithMaterials>('create_service', { input: values });
        onSaved(saved, true);
      }
    } catch (error) {
      onError(error);
    } finally {
      setBusy(false);
    }
  };

  const categoryNames = [...new Set(categories.map((c) => c.name))];
  if (form.category !== '' && !categoryNames.includes(form.category)) categoryNames.push(form.category);

  return (
    <Modal
      title={service ? t('services.editService') : t('services.newService')}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="btn-outline" onClick={onClose}>
            {t('common.cancel')}
          </button>
          <button type="submit" form={`${id}-form`} className="btn-primary" disabled={busy}>
            {busy ? t('common.loading') : service ? t('common.save') : t('common.add')}
          </button>
        </>
      }
    >
      <form
        id={`${id}-form`}
        className="space-y-4"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <div>
          <FieldLabel htmlFor={`${id}-name`} required>
            {t('services.name')}
          </FieldLabel>
          <input
            id={`${id}-name`}
            className={inputClass()}
            value={form.name}
            placeholder={t('services.namePlaceholder')}
            onChange={(e) => set('name', e.target.value)}
          />
        </div>
        <div>
          <FieldLabel htmlFor={`${id}-category`}>{t('services.category')}</FieldLabel>
          <select id={`${id}-category`} className={inputClass()} value={form.category} onChange={(e) => set('category', e.target.value)}>
            <option value="">{t('services.selectCategory')}</option>
            {categoryNames.map((name) => (
              <option key={name} value={name}>
                {name}
              </option>
            ))}
          </select>
        </div>
        <div className="grid gap-4 sm:grid-cols-2">
          <div>
            <FieldLabel htmlFor={`${id}-duration`}>{t('services.durationMinutes')}</FieldLabel>
            <input id={`${id}-duration`} type="number" min={5} step={5} className={inputClass()} value={duration} onChange={(e) => setDuration(e.target.value)} />
          </div>
          <div>
            <FieldLabel htmlFor={`${id}-price`}>{t('services.basePriceDollar')}</FieldLabel>
            <input id={`${id}-price`} type="number" min={0} step={0.01} className={inputClass()} value={price} onChange={(e) => setPrice(e.target.value)} />
          </div>
        </div>
        <div>
          <FieldLabel htmlFor={`${id}-description`}>{t('services.description')}</FieldLabel>
          <textarea
            id={`${id}-description`}
            rows={3}
            className={inputClass()}
            value={form.description}
            placeholder={t('services.serviceDetails')}
            onChange={(e) => set('description', e.target.value)}
          />
        </div>
      </form>
    </Modal>
  );
}
