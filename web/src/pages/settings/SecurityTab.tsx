// Settings › Security: the owner's recovery phrase, given on this computer at
// any time. Backups made on the practice's other computers carry their key
// wrapped for the owner; once the phrase is restored here they open here, and
// one is restored from the Backup tab like any other.

import { useId, useState } from 'react';
import { KeyRound } from 'lucide-react';
import { Spinner } from '../../components/Spinner';
import { useLanguage } from '../../i18n/LanguageProvider';
import { invokeCommand } from '../../lib/commands';
import { errorText } from '../../lib/errorText';

export function SecurityTab() {
  const { t } = useLanguage();
  const ids = useId();
  const [phrase, setPhrase] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [restored, setRestored] = useState(false);

  const restore = async () => {
    setError(null);
    setRestored(false);
    setBusy(true);
    try {
      await invokeCommand('crypto_restore_from_phrase', { phrase });
      setPhrase('');
      setRestored(true);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section aria-labelledby={`${ids}-title`} className="card space-y-3 p-6">
      <h2 id={`${ids}-title`} className="flex items-center gap-2 text-lg font-semibold text-gray-900 dark:text-gray-100">
        <KeyRound aria-hidden="true" className="h-5 w-5" />
        {t('security.restorePhraseTitle')}
      </h2>
      <p className="text-sm text-gray-600 dark:text-gray-400">{t('security.restorePhraseIntro')}</p>
      <div>
        <label htmlFor={`${ids}-phrase`} className="label">
          {t('security.restorePhraseLabel')}
        </label>
        <textarea
          id={`${ids}-phrase`}
          className="input min-h-[4.5rem] font-mono"
          value={phrase}
          onChange={(e) => setPhrase(e.target.value)}
          autoComplete="off"
          spellCheck={false}
        />
      </div>
      {error && (
        <p role="alert" className="text-sm text-red-700 dark:text-red-300">
          {error}
        </p>
      )}
      {restored && (
        <p role="status" className="text-sm text-green-700 dark:text-green-300">
          {t('security.restorePhraseDone')}
        </p>
      )}
      <div className="flex justify-end">
        <button type="button" className="btn-primary" onClick={() => void restore()} disabled={busy || !phrase.trim()}>
          {busy && <Spinner size="sm" className="border-primary-fg border-t-transparent" />}
          {t('security.restorePhraseTitle')}
        </button>
      </div>
    </section>
  );
}
