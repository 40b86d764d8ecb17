// The composer's emoji picker, loaded with its data on first open. Its data
// and texts come from the bundle, never from the network.

import { useEffect, useRef } from 'react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { useTheme } from '../../state/ThemeProvider';
import { useLatest } from '../../lib/useLatest';

type PickerModule = { Picker: new (options: Record<string, unknown>) => HTMLElement };

let loading: Promise<{ Picker: PickerModule['Picker']; data: unknown; es: unknown }> | null = null;

function loadPicker() {
  loading ??= Promise.all([import('emoji-mart'), import('@emoji-mart/data'), import('@emoji-mart/data/i18n/es.json')]).then(
    ([mart, data, es]) => ({ Picker: (mart as unknown as PickerModule).Picker, data: data.default, es: es.default }),
  );
  loading.catch(() => {
    loading = null;
  });
  return loading;
}

export function EmojiPicker({ onPick, onClose }: { onPick: (emoji: string) => void; onClose: () => void }) {
  const { language } = useLanguage();
  const { isDark } = useTheme();
  const host = useRef<HTMLDivElement>(null);
  const pick = useLatest(onPick);
  const close = useLatest(onClose);

  useEffect(() => {
    let live = true;
    let picker: HTMLElement | null = null;
    void loadPicker().then(({ Picker, data, es }) => {
      if (!live || !host.current) return;
      picker = new Picker({
        data,
        i18n: language === 'es' ? es : undefined,
        locale: language === 'es' ? 'es' : 'en',
        set: 'native',
        theme: isDark ? 'dark' : 'light',
        previewPosition: 'none',
        skinTonePosition: 'search',
        navPosition: 'bottom',
        maxFrequentRows: 1,
        autoFocus: true,
        onEmojiSelect: (emoji: { native?: string }) => {
          if (emoji.native) pick.current(emoji.native);
        },
        onClickOutside: () => close.current(),
      });
      host.current.appendChild(picker);
    });
    return () => {
      live = false;
      picker?.remove();
    };
  }, [language, isDark, pick, close]);

  return <div ref={host} data-testid="chat-emoji-picker" onKeyDown={(e) => e.key === 'Escape' && onClose()} />;
}
