// Asks before a deletion (danger style) and shows the core's refusal as an
// error notice when the deletion fails.
import { useConfirmDialog } from '../../components/ConfirmDialog';
import { useToast } from '../../components/Toast';
import { useLanguage } from '../../i18n/LanguageProvider';
import { errorText } from '../../lib/errorText';

export function useDeleteConfirm() {
  const { t } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirmDialog();
  return (title: string, message: string, run: () => Promise<void>) =>
    confirm({
      title,
      message,
      variant: 'danger',
      confirmText: t('common.delete'),
      cancelText: t('common.cancel'),
      onConfirm: async () => {
        try {
          await run();
        } catch (error) {
          toast.error(t('common.error'), errorText(error));
        }
      },
    });
}
