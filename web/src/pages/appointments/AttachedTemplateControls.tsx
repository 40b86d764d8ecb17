// What both attached-template lists of the appointment form share: loading
// the visit's links and the templates on offer, one write at a time, the
// section's heading with its count, a row's Detach button and the picker that
// attaches another template.
import { useCallback, useEffect, useState } from 'react';
import { Trash2 } from 'lucide-react';
import { useToast } from '../../components/Toast';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders } from '../../i18n/lookup';
import { invokeCommand } from '../../lib/commands';
import { errorText } from '../../lib/errorText';
import { inputClass } from '../../components/Modal';
import { useLatest } from '../../lib/useLatest';
import { useRead } from '../../lib/useRead';

type TemplateChoice = { id: string; name: string };

/**
 * The visit's links (read with `listCommand`) and the active templates that
 * can be attached (read with `templatesCommand`). Each fresh list of links
 * goes to `onLoaded` as it arrives and to `onLinks` whenever the links change;
 * `run` performs one write at a time and shows its failure.
 */
export function useAttachedTemplates<L>({
  appointmentId,
  listCommand,
  templatesCommand,
  onLinks,
  onLoaded,
}: {
  appointmentId: string;
  listCommand: string;
  templatesCommand: string;
  onLinks?: (links: readonly L[]) => void;
  onLoaded?: (links: readonly L[]) => void;
}) {
  const { t } = useLanguage();
  const toast = useToast();
  const [links, setLinks] = useState<L[]>([]);
  const [templates, setTemplates] = useState<TemplateChoice[]>([]);
  const [choice, setChoice] = useState('');
  const [busy, setBusy] = useState(false);
  const loaded = useLatest(onLoaded);

  const fail = useCallback((error: unknown) => toast.error(t('common.error'), errorText(error)), [toast, t]);
  const reload = useCallback(async () => {
    const list = (await invokeCommand<L[] | null>(listCommand, { appointmentId })) ?? [];
    setLinks(list);
    loaded.current?.(list);
  }, [appointmentId, listCommand, loaded]);

  useEffect(() => {
    onLinks?.(links);
  }, [links, onLinks]);

  useRead(useCallback(() => reload().catch(fail), [reload, fail]));
  useRead(
    useCallback(
      () =>
        invokeCommand<TemplateChoice[] | null>(templatesCommand, { includeInactive: false })
          .then((list) => setTemplates(list ?? []))
          .catch(fail),
      [fail, templatesCommand],
    ),
  );

  const run = async (write: () => Promise<void>) => {
    if (busy) return;
    setBusy(true);
    try {
      await write();
    } catch (error) {
      fail(error);
    } finally {
      setBusy(false);
    }
  };

  return { links, setLinks, templates, choice, setChoice, busy, fail, reload, run };
}

/** A list's heading, and beside it how many are attached or the words for none. */
export function AttachedHeading({ id, title, count, none, countKey, countOneKey }: { id: string; title: string; count: number; none: string; countKey: string; countOneKey: string }) {
  const { t } = useLanguage();
  return (
    <div className="flex items-baseline justify-between">
      <h3 id={id} className="font-semibold">
        {title}
      </h3>
      <span className="text-sm text-gray-600 dark:text-gray-400">{count === 0 ? none : fillPlaceholders(t(count === 1 ? countOneKey : countKey), { n: String(count) })}</span>
    </div>
  );
}

export function DetachButton({ name, busy, onDetach }: { name: string; busy: boolean; onDetach: () => void }) {
  const { t } = useLanguage();
  return (
    <button type="button" className="btn-outline px-2 py-1 text-xs text-red-700 dark:text-red-300" disabled={busy} aria-label={`${t('appointments.detach')}: ${name}`} onClick={onDetach}>
      <Trash2 aria-hidden="true" className="h-4 w-4" />
      {t('appointments.detach')}
    </button>
  );
}

export function AttachTemplatePicker({
  placeholder,
  templates,
  choice,
  onChoose,
  busy,
  onAttach,
}: {
  placeholder: string;
  templates: readonly TemplateChoice[];
  choice: string;
  onChoose: (id: string) => void;
  busy: boolean;
  onAttach: () => void;
}) {
  const { t } = useLanguage();
  return (
    <div className="flex gap-2">
      <select aria-label={placeholder} className={inputClass()} value={choice} onChange={(e) => onChoose(e.target.value)}>
        <option value="">{placeholder}</option>
        {templates.map((tpl) => (
          <option key={tpl.id} value={tpl.id}>
            {tpl.name}
          </option>
        ))}
      </select>
      <button type="button" className="btn-outline" disabled={busy || !choice} onClick={onAttach}>
        {t('appointments.attach')}
      </button>
    </div>
  );
}
