// The patient's radiographs and photographs: added one at a time from a file
// or in bulk from the acquisition folder, shown as a gallery or placed in a
// radiograph mount, and opened full size in the viewer.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { Pager, paginate } from '../../components/pagination';
import { SkeletonCards } from '../../components/Skeleton';
import { useConfirmDialog } from '../../components/ConfirmDialog';
import { useToast } from '../../components/Toast';
import { useLatestOnly } from '../../components/useLatestOnly';
import { useLanguage } from '../../i18n/LanguageProvider';
import { localeOf } from '../../i18n/language';
import { fillPlaceholders, pluralize } from '../../i18n/lookup';
import { readPickedBlob } from '../../lib/files';
import { imageErrorText } from '../../lib/imageFile';
import { useBranding } from '../../state/BrandingProvider';
import { useSpecialty } from '../../state/SpecialtyProvider';
import { useSyncedData } from '../../state/SyncedData';
import {
  deleteDentalImage,
  getDentalImageOriginal,
  getDentalImages,
  listAcquisitionImages,
  storeDentalImage,
  type AcquisitionFile,
  type DentalImage,
} from './dental.service';
import {
  IMAGE_PAGE_SIZE,
  MOUNT_TEMPLATES,
  deleteImageMessage,
  filesToOffer,
  importKey,
  mountTemplate,
  placeImages,
  rememberImported,
  storeImageInput,
} from './imaging';
import { RadiographViewer } from './RadiographViewer';
import { imageTypeId, imageTypeLabel, isDiagnosticType, parseImageTypes, thumbnailFromBlob, thumbnailFromFile, type ImageForStore } from '../../lib/dental/toothNames';
import { errorText } from '../../lib/errorText';
import { useLatest } from '../../lib/useLatest';
import { useOnChange } from '../../lib/useOnChange';
import { useRead } from '../../lib/useRead';

const thumbnailUrl = (image: DentalImage) => (image.thumbnail_b64 ? `data:image/jpeg;base64,${image.thumbnail_b64}` : null);

type Viewer = { url: string; width: number; height: number };

function Thumbnail({ image, className }: { image: DentalImage; className: string }) {
  const { t } = useLanguage();
  const url = thumbnailUrl(image);
  if (url) return <img src={url} alt="" className={`${className} object-contain`} />;
  return (
    <span className={`${className} flex items-center justify-center p-2 text-center text-xs text-gray-500 dark:text-gray-400`}>
      {t('dental.noPreviewOnThisDevice')}
    </span>
  );
}

export function ImagingSection({ patientId }: { patientId: string }) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirmDialog();
  const { dentalImageTypes } = useSpecialty();
  const { branding } = useBranding();
  const begin = useLatestOnly();
  const types = useMemo(() => parseImageTypes(dentalImageTypes), [dentalImageTypes]);
  const folder = typeof branding.acquisition_folder === 'string' ? branding.acquisition_folder.trim() : '';
  const currentPatient = useLatest(patientId);
  const fileInput = useRef<HTMLInputElement | null>(null);

  const [images, setImages] = useState<DentalImage[]>([]);
  const [loadFailed, setLoadFailed] = useState(false);
  const [imageType, setImageType] = useState('periapical');
  const [teeth, setTeeth] = useState('');
  const [busy, setBusy] = useState(false);
  const [viewer, setViewer] = useState<Viewer | null>(null);
  // The original shown is an object URL of its bytes: let it go with the viewer.
  useEffect(() => {
    const url = viewer?.url;
    return () => {
      if (url?.startsWith('blob:')) URL.revokeObjectURL(url);
    };
  }, [viewer]);
  const [view, setView] = useState<'gallery' | 'mount'>('gallery');
  const [templateId, setTemplateId] = useState('bitewing');
  const [page, setPage] = useState(0);
  const [acqOpen, setAcqOpen] = useState(false);
  const [acqFiles, setAcqFiles] = useState<AcquisitionFile[]>([]);
  const [acqSelected, setAcqSelected] = useState<Set<string>>(new Set());
  const [onlyNew, setOnlyNew] = useState(true);
  const [scanning, setScanning] = useState(false);
  const [importing, setImporting] = useState(false);
  const [acqMessage, setAcqMessage] = useState<string | null>(null);

  const readImages = useCallback(async () => {
    const isLatest = begin();
    try {
      const rows = await getDentalImages(patientId);
      if (!isLatest()) return;
      setImages(rows);
      setLoadFailed(false);
    } catch {
      if (!isLatest()) return;
      setImages([]);
      setLoadFailed(true);
    }
  }, [begin, patientId]);
  const imagesRead = useRead(readImages);
  const loading = imagesRead.loading || imagesRead.reloading;
  const load = imagesRead.reload;
  useSyncedData('dental_image', undefined, () => void load());

  // Another patient: nothing of the previous one's viewer, form or scan stays.
  useOnChange([patientId], () => {
    setViewer(null);
    setTeeth('');
    setAcqOpen(false);
    setAcqFiles([]);
    setAcqSelected(new Set());
    setAcqMessage(null);
    setPage(0);
  });

  // A practice whose list lacks the selected type starts on its first type.
  if (types.length > 0 && !types.some((entry) => imageTypeId(entry) === imageType)) setImageType(imageTypeId(types[0]));

  const label = (value: string) => imageTypeLabel(value, types, t);
  const inputFor = (forPatient: string, made: ImageForStore, fileName: string) =>
    storeImageInput(forPatient, imageType, teeth, isDiagnosticType(imageType, types), made, fileName);

  const addFile = async (file: File) => {
    const forPatient = patientId;
    setBusy(true);
    try {
      const made = await thumbnailFromFile(file);
      await storeDentalImage(inputFor(forPatient, made, file.name), made.original);
      if (currentPatient.current === forPatient) await load();
      toast.success(t('dental.imageAdded'));
    } catch (error) {
      toast.error(t('common.error'), imageErrorText(error, t));
    } finally {
      setTeeth('');
      if (fileInput.current) fileInput.current.value = '';
      setBusy(false);
    }
  };

  const scan = async (onlyNewFiles: boolean, keepMessage = false) => {
    setScanning(true);
    setAcqSelected(new Set());
    if (!keepMessage) setAcqMessage(null);
    try {
      const files = await listAcquisitionImages(folder);
      setAcqFiles(filesToOffer(files, folder, onlyNewFiles));
    } catch (error) {
      setAcqFiles([]);
      setAcqMessage(imageErrorText(error, t));
    } finally {
      setScanning(false);
    }
  };

  const importSelected = async () => {
    const forPatient = patientId;
    const chosen = acqFiles.filter((file) => acqSelected.has(file.path));
    setImporting(true);
    let imported = 0;
    let failed = 0;
    let lastError = '';
    const keys: string[] = [];
    for (const file of chosen) {
      try {
        const picked = await readPickedBlob(file.path);
        const made = await thumbnailFromBlob(picked.blob, picked.mime);
        await storeDentalImage(inputFor(forPatient, made, file.file_name), made.original);
        keys.push(importKey(file));
        imported += 1;
      } catch (error) {
        failed += 1;
        lastError = imageErrorText(error, t);
      }
    }
    rememberImported(folder, keys);
    if (failed === 0) {
      toast.success(t('common.success'), pluralize(t, 'dental.acq.imported', imported));
    } else {
      setAcqMessage(lastError);
      toast.error(fillPlaceholders(t('dental.acq.importSummary'), { n: imported, m: failed }));
    }
    setTeeth('');
    setImporting(false);
    if (currentPatient.current === forPatient) {
      await load();
      await scan(onlyNew, failed > 0);
    }
  };

  const open = async (image: DentalImage) => {
    const notHere = () => toast.info(t('dental.imageNotHere'), t('dental.imageNotHereBody'));
    if (!image.attachment_id) {
      notHere();
      return;
    }
    try {
      const original = await getDentalImageOriginal(image.attachment_id);
      if (!original) {
        notHere();
        return;
      }
      const picture = original.slice(0, original.size, image.mime_type || 'image/png');
      setViewer({ url: URL.createObjectURL(picture), width: image.width ?? 0, height: image.height ?? 0 });
    } catch (error) {
      toast.error(t('common.error'), errorText(error));
    }
  };

  const askDelete = (image: DentalImage) =>
    confirm({
      title: t('dental.deleteImage'),
      message: deleteImageMessage(image, types, t),
      variant: 'danger',
      confirmText: t('common.delete'),
      cancelText: t('common.cancel'),
      onConfirm: async () => {
        try {
          await deleteDentalImage(image.id);
          await load();
          toast.success(t('dental.imageDeleted'));
        } catch (error) {
          toast.error(t('common.error'), errorText(error));
        }
      },
    });

  const openLabel = (image: DentalImage) => fillPlaceholders(t('dental.openImage'), { type: label(image.image_type), date: image.captured_at.slice(0, 10) });
  const template = mountTemplate(templateId);
  const placement = useMemo(() => placeImages(images, template), [images, template]);
  const shown = paginate(images, IMAGE_PAGE_SIZE, page);
  const timeFormat = new Intl.DateTimeFormat(localeOf(language), { dateStyle: 'short', timeStyle: 'short' });

  return (
    <div className="space-y-4">
      <div className="flex flex-wrap items-end gap-2">
        <div>
          <label htmlFor="image-type" className="label">
            {t('dental.imageType')}
          </label>
          <select id="image-type" className="input" value={imageType} onChange={(e) => setImageType(e.target.value)}>
            {types.map((entry) => (
              <option key={imageTypeId(entry)} value={imageTypeId(entry)}>
                {label(imageTypeId(entry))}
              </option>
            ))}
          </select>
        </div>
        <div>
          <label htmlFor="image-teeth" className="label">
            {t('dental.imageTeeth')}
          </label>
          <input id="image-teeth" className="input w-40" placeholder="16, 17" value={teeth} onChange={(e) => setTeeth(e.target.value)} />
        </div>
        <input
          ref={fileInput}
          type="file"
          accept="image/*"
          className="hidden"
          data-testid="dental-image-file"
          onChange={(e) => {
            const file = e.target.files?.[0];
            if (file) void addFile(file);
          }}
        />
        <button type="button" className="btn-primary" disabled={busy} onClick={() => fileInput.current?.click()}>
          {busy ? t('common.saving') : t('dental.addImage')}
        </button>
        {folder && (
          <button
            type="button"
            className="btn-secondary"
            onClick={() => {
              setAcqOpen(true);
              void scan(onlyNew);
            }}
          >
            {t('dental.acq.import')}
          </button>
        )}
      </div>

      {acqOpen && (
        <section aria-labelledby="acq-title" className="space-y-2 rounded-md border border-gray-200 p-3 dark:border-gray-700">
          <div className="flex flex-wrap items-center gap-2">
            <h3 id="acq-title" className="font-semibold">
              {t('dental.acq.title')}
            </h3>
            <span className="truncate text-sm text-gray-600 dark:text-gray-400" title={folder}>
              {folder}
            </span>
            <label className="ml-auto flex items-center gap-1 text-sm">
              <input
                type="checkbox"
                checked={onlyNew}
                onChange={(e) => {
                  setOnlyNew(e.target.checked);
                  void scan(e.target.checked);
                }}
              />
              {t('dental.acq.onlyNew')}
            </label>
            <button type="button" className="btn-secondary px-2 py-1 text-sm" disabled={scanning} onClick={() => void scan(onlyNew)}>
              {t('dental.acq.rescan')}
            </button>
            <button type="button" className="btn-outline px-2 py-1 text-sm" onClick={() => setAcqOpen(false)}>
              {t('dental.acq.close')}
            </button>
          </div>
          {acqMessage && (
            <p role="alert" className="text-sm text-red-700 dark:text-red-300">
              {acqMessage}
            </p>
          )}
          {scanning ? (
            <p className="text-sm">{t('dental.acq.scanning')}</p>
          ) : acqFiles.length === 0 ? (
            <p className="text-sm text-gray-600 dark:text-gray-400">{t('dental.acq.empty')}</p>
          ) : (
            <ul className="max-h-60 divide-y divide-gray-200 overflow-y-auto text-sm dark:divide-gray-700">
              {acqFiles.map((file) => (
                <li key={file.path}>
                  <label className="flex items-center gap-2 py-1">
                    <input
                      type="checkbox"
                      checked={acqSelected.has(file.path)}
                      onChange={(e) =>
                        setAcqSelected((current) => {
                          const next = new Set(current);
                          if (e.target.checked) next.add(file.path);
                          else next.delete(file.path);
                          return next;
                        })
                      }
                    />
                    <span className="flex-1 truncate" title={file.path}>
                      {file.file_name}
                    </span>
                    <span className="text-gray-600 dark:text-gray-400">{timeFormat.format(new Date(file.modified_ms))}</span>
                  </label>
                </li>
              ))}
            </ul>
          )}
          <div className="flex flex-wrap items-center gap-2">
            <button type="button" className="btn-primary" disabled={acqSelected.size === 0 || importing} onClick={() => void importSelected()}>
              {importing ? t('common.saving') : t('dental.acq.importSelected') + (acqSelected.size ? ` (${acqSelected.size})` : '')}
            </button>
            <span className="text-sm text-gray-600 dark:text-gray-400">{t('dental.acq.targetHint')}</span>
          </div>
        </section>
      )}

      <div className="flex flex-wrap items-end gap-2">
        <div role="group" className="flex gap-1">
          <button type="button" aria-pressed={view === 'gallery'} className={view === 'gallery' ? 'btn-primary' : 'btn-secondary'} onClick={() => setView('gallery')}>
            {t('dental.mount.gallery')}
          </button>
          <button type="button" aria-pressed={view === 'mount'} className={view === 'mount' ? 'btn-primary' : 'btn-secondary'} onClick={() => setView('mount')}>
            {t('dental.mount.view')}
          </button>
        </div>
        {view === 'mount' && (
          <div>
            <label htmlFor="mount-template" className="label">
              {t('dental.mount.template')}
            </label>
            <select id="mount-template" className="input" value={templateId} onChange={(e) => setTemplateId(e.target.value)}>
              {MOUNT_TEMPLATES.map((m) => (
                <option key={m.id} value={m.id}>
                  {t(`dental.mount.${m.id}`)}
                </option>
              ))}
            </select>
          </div>
        )}
      </div>

      {loading && images.length === 0 ? (
        <SkeletonCards count={3} />
      ) : loadFailed ? (
        <LoadFailedNotice onRetry={() => void load()} />
      ) : view === 'gallery' ? (
        images.length === 0 ? (
          <p className="text-sm text-gray-600 dark:text-gray-400">{t('dental.noImages')}</p>
        ) : (
          <>
            <ul className="grid grid-cols-2 gap-3 sm:grid-cols-4 lg:grid-cols-6" aria-label={t('dental.imaging')}>
              {shown.items.map((image) => (
                <li key={image.id} className="rounded-md border border-gray-200 p-2 dark:border-gray-700">
                  <button type="button" className="block w-full" aria-label={openLabel(image)} onClick={() => void open(image)}>
                    <Thumbnail image={image} className="h-28 w-full bg-gray-100 dark:bg-gray-800" />
                  </button>
                  <div className="mt-1 flex flex-wrap items-center justify-between gap-1 text-xs">
                    <span className="break-words">{label(image.image_type)}</span>
                    <button
                      type="button"
                      className="btn-outline px-2 py-0.5 text-xs"
                      aria-label={fillPlaceholders(t('dental.deleteNamed'), { name: `${label(image.image_type)}, ${image.captured_at.slice(0, 10)}` })}
                      onClick={() => askDelete(image)}
                    >
                      {t('common.delete')}
                    </button>
                  </div>
                </li>
              ))}
            </ul>
            <Pager page={shown.page} pageCount={shown.pageCount} onPageChange={setPage} label={t('dental.imagingPagination')} />
          </>
        )
      ) : (
        <div>
          <div className="grid gap-2" style={{ gridTemplateColumns: `repeat(${template.columns}, minmax(0, 1fr))` }} data-testid="mount">
            {template.slots.map((slot) => {
              const inSlot = placement.slots.get(slot.id) ?? [];
              const slotLabel = t(`dental.mount.slot.${slot.id}`);
              const style = { gridRow: slot.row, gridColumn: slot.column };
              if (inSlot.length === 0) {
                return (
                  <div key={slot.id} style={style} className="flex h-28 items-center justify-center rounded-md border-2 border-dashed border-gray-300 p-1 text-center text-xs text-gray-500 dark:border-gray-600">
                    {slotLabel}
                  </div>
                );
              }
              const older = inSlot.length - 1;
              const aria = older > 0 ? `${slotLabel}, ${pluralize(t, 'dental.mount.moreInSlot', older)}` : slotLabel;
              return (
                <button key={slot.id} type="button" style={style} aria-label={aria} className="relative rounded-md border border-gray-300 p-1 text-xs dark:border-gray-600" onClick={() => void open(inSlot[0])}>
                  <Thumbnail image={inSlot[0]} className="h-24 w-full bg-gray-100 dark:bg-gray-800" />
                  <span className="mt-1 block leading-tight">{slotLabel}</span>
                  {older > 0 && <span className="absolute right-1 top-1 rounded-full bg-primary-600 px-1.5 text-xs font-semibold text-white">+{older}</span>}
                </button>
              );
            })}
          </div>
          {placement.unplaced.length > 0 && (
            <p className="mt-2 text-sm text-gray-600 dark:text-gray-400">
              {t('dental.mount.unplaced')} ({placement.unplaced.length})
            </p>
          )}
        </div>
      )}

      {viewer && <RadiographViewer url={viewer.url} fallbackSize={{ width: viewer.width, height: viewer.height }} onClose={() => setViewer(null)} />}
    </div>
  );
}
