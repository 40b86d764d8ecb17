// The picture of an item, category or location: a small image, or a swatch
// in its colour with the first letter of its name.
import { useId, useRef } from 'react';
import { useToast } from '../../components/Toast';
import { useLanguage } from '../../i18n/LanguageProvider';
import { imageErrorText, pictureDataUrl } from '../../lib/imageFile';

const DEFAULT_SWATCH = '#6B7280';

export function Picture({ url, color, name, size = 40 }: { url?: string | null; color?: string | null; name: string; size?: number }) {
  if (url) return <img src={url} alt="" width={size} height={size} className="shrink-0 rounded-md object-cover" style={{ width: size, height: size }} />;
  return (
    <span
      aria-hidden="true"
      className="inline-flex shrink-0 items-center justify-center rounded-md font-semibold text-white"
      style={{ width: size, height: size, backgroundColor: color || DEFAULT_SWATCH, fontSize: size * 0.45 }}
    >
      {size >= 20 ? name.trim().charAt(0).toUpperCase() : null}
    </span>
  );
}

export function ImageField({
  value,
  color,
  name,
  onChange,
}: {
  value: string;
  color?: string | null;
  name: string;
  onChange: (url: string) => void;
}) {
  const { t } = useLanguage();
  const toast = useToast();
  const input = useRef<HTMLInputElement>(null);
  const id = useId();

  const choose = async (file: File | undefined) => {
    if (!file) return;
    try {
      onChange(await pictureDataUrl(file));
    } catch (error) {
      toast.error(t('common.error'), imageErrorText(error, t));
    } finally {
      if (input.current) input.current.value = '';
    }
  };

  return (
    <div className="flex items-center gap-3">
      <Picture url={value} color={color} name={name} size={56} />
      <div className="space-y-1">
        <div className="flex gap-2">
          <button type="button" className="btn-outline px-2 py-1 text-xs" onClick={() => input.current?.click()}>
            {value ? t('inventory.changeImage') : t('inventory.addImage')}
          </button>
          {value && (
            <button type="button" className="btn-outline px-2 py-1 text-xs" onClick={() => onChange('')}>
              {t('common.remove')}
            </button>
          )}
        </div>
        <p id={`${id}-hint`} className="text-xs text-gray-500">
          {t('inventory.imageHint')}
        </p>
        <input
          ref={input}
          type="file"
          accept="image/*"
          className="hidden"
          aria-describedby={`${id}-hint`}
          onChange={(e) => void choose(e.target.files?.[0])}
        />
      </div>
    </div>
  );
}
