import { useId } from 'react';
import { ImageIcon } from 'lucide-react';
import { useToast } from '../components/Toast';
import { useLanguage } from '../i18n/LanguageProvider';
import { pickFile } from '../lib/dialogs';
import { errorText } from '../lib/errorText';
import { readPickedFile } from '../lib/files';

export const LOGO_MAX_BYTES = 500 * 1024;
export const LOGO_EXTENSIONS = ['png', 'jpg', 'jpeg', 'webp', 'svg', 'gif'];

/** The logo as a data URL, or the key of the refusal when it is too large. */
export function logoDataUrl(file: { mime: string; base64: string; byte_len: number }): { url: string } | { tooLarge: true } {
  if (file.byte_len > LOGO_MAX_BYTES) return { tooLarge: true };
  return { url: `data:${file.mime};base64,${file.base64}` };
}

/** The practice logo, chosen from a file and kept as a data URL. */
export function LogoUploadField({ value, onChange }: { value: string | null | undefined; onChange: (value: string | null) => void }) {
  const { t } = useLanguage();
  const toast = useToast();
  const headingId = useId();
  const hintId = useId();

  const choose = async () => {
    try {
      const path = await pickFile({ filters: [{ name: t('setup.logoFilterLabel'), extensions: LOGO_EXTENSIONS }] });
      if (!path) return;
      const file = await readPickedFile(path);
      const result = logoDataUrl(file);
      if ('tooLarge' in result) {
        toast.error(t('setup.logoTooLargeTitle'), t('setup.logoTooLargeBody'), 8000);
        return;
      }
      onChange(result.url);
    } catch (error) {
      console.error('[LogoUploadField] read failed', error);
      toast.error(t('setup.logoReadFailedTitle'), errorText(error), 6000);
    }
  };

  return (
    <div role="group" aria-labelledby={headingId} aria-describedby={hintId}>
      <p id={headingId} className="label">
        {t('setup.logo')}
      </p>
      <p id={hintId} className="mb-2 text-xs text-gray-500 dark:text-gray-400">
        {t('setup.logoHint')}
      </p>
      <div className="flex items-center gap-4">
        <div className="flex h-16 w-16 shrink-0 items-center justify-center overflow-hidden rounded-md border border-dashed border-gray-300 bg-gray-50 dark:border-gray-700 dark:bg-gray-800">
          {value ? (
            <img src={value} alt={t('setup.logoPreview')} className="max-h-full max-w-full object-contain" />
          ) : (
            <ImageIcon aria-hidden="true" className="h-6 w-6 text-gray-400" />
          )}
        </div>
        <div className="flex flex-wrap gap-2">
          <button type="button" className="btn-outline" onClick={() => void choose()}>
            {value ? t('setup.logoReplace') : t('setup.logoChoose')}
          </button>
          {value && (
            <button type="button" className="btn-secondary" onClick={() => onChange(null)}>
              {t('setup.logoRemove')}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
