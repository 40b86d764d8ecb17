import { useCallback, useEffect, useId, useRef, useState, type ReactNode } from 'react';
import { ChevronDown, ChevronUp, GripVertical, Info, RefreshCw, Settings2 } from 'lucide-react';
import {
  closestCenter,
  DndContext,
  DragOverlay,
  KeyboardSensor,
  PointerSensor,
  useSensor,
  useSensors,
  type DragEndEvent,
  type DragStartEvent,
  type Modifier,
} from '@dnd-kit/core';
import { rectSortingStrategy, SortableContext, sortableKeyboardCoordinates, useSortable } from '@dnd-kit/sortable';
import { CSS } from '@dnd-kit/utilities';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { Skeleton, SkeletonRegion } from '../../components/Skeleton';
import { useEscapeKey } from '../../components/useEscapeKey';
import { useFocusTrap } from '../../components/useFocusTrap';
import { useLatestOnly } from '../../components/useLatestOnly';
import { useLanguage } from '../../i18n/LanguageProvider';
import { lookupText } from '../../i18n/lookup';
import { GettingStartedChecklist, useGettingStartedSteps } from '../../startup/GettingStarted';
import { useAccess } from '../../state/AccessProvider';
import { useBranding } from '../../state/BrandingProvider';
import { useSessionView } from '../../state/session';
import { BOARD_CONTENT } from './boards';
import {
  BOARDS,
  boardWidth,
  dropOnto,
  KPI_IDS,
  moveAmongVisible,
  moveInOrder,
  readLayout,
  setColSpan,
  setHidden,
  toggleKpi,
  visibleBoards,
  writeLayout,
  type BoardId,
  type ColSpan,
  type DashboardLayout,
} from './layout';
import { BOARD_SECTIONS, dashboardSections, loadSections, type SectionData, type SectionName } from './sections';
import { useOnChange } from '../../lib/useOnChange';
import { useRead } from '../../lib/useRead';

const WIDTH_CLASS: Record<ColSpan, string> = { 1: 'lg:col-span-1', 2: 'lg:col-span-2', 3: 'lg:col-span-3' };
const titleKeyOf = (id: BoardId) => BOARDS.find((b) => b.id === id)!.titleKey;

/** Keeps a dragged board inside the rectangle of the grid it belongs to. */
function keepInside(grid: HTMLElement | null): Modifier {
  return ({ transform, draggingNodeRect }) => {
    const bounds = grid?.getBoundingClientRect();
    if (!bounds || !draggingNodeRect) return transform;
    const x = Math.min(Math.max(transform.x, bounds.left - draggingNodeRect.left), bounds.right - draggingNodeRect.right);
    const y = Math.min(Math.max(transform.y, bounds.top - draggingNodeRect.top), bounds.bottom - draggingNodeRect.bottom);
    return { ...transform, x, y };
  };
}

/** The dashboard: greeting, getting-started checklist and the member's boards. */
export function Dashboard() {
  const { t } = useLanguage();
  const { branding, brandingSettled } = useBranding();
  const { hasPermission, permissions, loading: accessLoading } = useAccess();
  const session = useSessionView();
  const userId = session?.user?.id ?? null;
  const [layout, setLayout] = useState<DashboardLayout>(() => readLayout(userId));
  const [data, setData] = useState<SectionData>({});
  // When the shown figures were asked for: what is due is measured against it.
  const [asOf, setAsOf] = useState(() => new Date());
  const [loading, setLoading] = useState(true);
  const [loadedOnce, setLoadedOnce] = useState(false);
  const [failed, setFailed] = useState<SectionName[]>([]);
  // The sections of the first load that have answered (or failed): until all
  // have, each board is drawn as soon as its own sections are in.
  const [settled, setSettled] = useState<ReadonlySet<SectionName>>(new Set());
  const [customizing, setCustomizing] = useState(false);
  const [dragging, setDragging] = useState<BoardId | null>(null);
  const begin = useLatestOnly();
  // The grid's element, kept as state: the drag modifier and the floating
  // copy are made while rendering and measure it.
  const [grid, setGrid] = useState<HTMLDivElement | null>(null);
  const steps = useGettingStartedSteps(true);

  useOnChange([userId], () => setLayout(readLayout(userId)));

  const change = useCallback(
    (next: (current: DashboardLayout) => DashboardLayout) =>
      setLayout((current) => {
        const updated = next(current);
        if (updated !== current) writeLayout(userId, updated);
        return updated;
      }),
    [userId],
  );

  // A load starts by taking the time the boards are drawn for; the read
  // below follows it, and who is signed in and what they may see.
  const load = () => {
    setLoading(true);
    setFailed([]);
    setAsOf(new Date());
  };
  useOnChange([userId, hasPermission, permissions], load);

  // Nothing is asked before the member's permissions are known, so that a
  // section the member may not see is never requested.
  const read = useCallback(async () => {
    if (accessLoading) return;
    const isCurrent = begin();
    const now = asOf;
    const sections = dashboardSections(now, userId).map((s) => ({
      ...s,
      read: () =>
        s.read().finally(() => {
          if (isCurrent()) setSettled((current) => new Set(current).add(s.name));
        }),
    }));
    const outcome = await loadSections(
      sections,
      hasPermission,
      isCurrent,
      (name, value) => setData((current) => ({ ...current, [name]: value })),
    );
    if ('superseded' in outcome) return;
    setFailed(outcome.failed);
    setLoading(false);
    setLoadedOnce(true);
    // The permission set is read through hasPermission; it is listed so a change reloads.
  // eslint-disable-next-line react-hooks/exhaustive-deps -- a change of permissions reloads (above)
  }, [begin, userId, hasPermission, permissions, asOf, accessLoading]);
  useRead(read);

  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: 6 } }), useSensor(KeyboardSensor, { coordinateGetter: sortableKeyboardCoordinates }));
  const shown = visibleBoards(layout);
  const sortable = shown.filter((id) => id !== 'kpis');
  const onDragStart = (event: DragStartEvent) => setDragging(event.active.id as BoardId);
  const onDragEnd = (event: DragEndEvent) => {
    setDragging(null);
    const over = (event.over?.id as BoardId | undefined) ?? null;
    if (over === 'kpis') return;
    change((current) => dropOnto(current, event.active.id as BoardId, over));
  };
  const practiceName = typeof branding.practice_name === 'string' && branding.practice_name.trim() ? branding.practice_name : t('setup.yourPractice');
  const tagline = typeof branding.tagline === 'string' ? branding.tagline.trim() : '';

  // Only until the member's permissions are known: then the page is drawn,
  // each board waiting for its own sections on the first load.
  if (accessLoading) {
    return (
      <SkeletonRegion label={t('dashboard.loading')}>
        <div className="space-y-6">
          <Skeleton className="h-8 w-1/3" />
          <div className="grid grid-cols-2 gap-4 md:grid-cols-4">
            {[0, 1, 2, 3].map((i) => (
              <Skeleton key={i} className="h-24" />
            ))}
          </div>
          <div className="grid gap-4 lg:grid-cols-2">
            <Skeleton className="h-64" />
            <Skeleton className="h-64" />
          </div>
        </div>
      </SkeletonRegion>
    );
  }

  const boardProps = { data, asOf, branding, kpis: layout.options.kpis, onRefresh: () => void load() };
  return (
    <div className="space-y-6">
      <header className="flex flex-wrap items-start justify-between gap-4">
        <div>
          <h1 className="text-2xl font-bold">
            {t('dashboard.welcome')}{' '}
            {/* The practice's name once its branding is read: never a stand-in name first. */}
            {brandingSettled ? practiceName : <span aria-hidden="true" className="inline-block h-6 w-48 animate-pulse rounded bg-gray-200 align-middle dark:bg-gray-700" />}
          </h1>
          {tagline && <p className="text-sm text-gray-600 dark:text-gray-400">{tagline}</p>}
        </div>
        <div className="flex gap-2">
          <button type="button" className="btn-outline" aria-label={t('dashboard.customize')} title={t('dashboard.customize')} onClick={() => setCustomizing(true)}>
            <Settings2 aria-hidden="true" className="h-4 w-4" />
          </button>
          <button type="button" className="btn-outline" disabled={loading} onClick={() => void load()}>
            <RefreshCw aria-hidden="true" className={`mr-1 inline h-4 w-4 ${loading ? 'animate-spin' : ''}`} />
            {t('common.refresh')}
          </button>
        </div>
      </header>
      {steps && <GettingStartedChecklist steps={steps} />}
      {!loading && failed.length > 0 && <LoadFailedNotice message={`${t('dashboard.partialLoad')} ${failed.join(', ')}`} onRetry={() => void load()} />}
      {shown.length === 0 ? (
        <div className="card p-8 text-center text-sm">
          <p>{t('dashboard.allHidden')}</p>
          <button type="button" className="mt-2 text-primary-600 underline" onClick={() => setCustomizing(true)}>
            {t('dashboard.customize')}
          </button>
        </div>
      ) : (
        <DndContext sensors={sensors} collisionDetection={closestCenter} modifiers={[keepInside(grid)]} onDragStart={onDragStart} onDragEnd={onDragEnd} onDragCancel={() => setDragging(null)}>
          <SortableContext items={sortable} strategy={rectSortingStrategy}>
            <div ref={setGrid} className="grid grid-cols-1 gap-4 lg:grid-cols-3">
              {shown.map((id) => {
                // Drawn as a component: a board may keep state of its own (the names it looks up).
                const Board = BOARD_CONTENT[id];
                const waiting = !loadedOnce && BOARD_SECTIONS[id].some((name) => !settled.has(name));
                return (
                  <BoardFrame key={id} id={id} layout={layout} change={change}>
                    {waiting ? (
                      <SkeletonRegion label={t('dashboard.loading')}>
                        <Skeleton className="h-24" />
                      </SkeletonRegion>
                    ) : (
                      <Board {...boardProps} />
                    )}
                  </BoardFrame>
                );
              })}
            </div>
          </SortableContext>
          <DragOverlay>{dragging ? <FloatingBoard id={dragging} grid={grid} /> : null}</DragOverlay>
        </DndContext>
      )}
      {customizing && <CustomizeDialog layout={layout} change={change} onClose={() => setCustomizing(false)} />}
    </div>
  );
}

/** The floating copy under the pointer while a board is dragged: its title at the cell's width. */
function FloatingBoard({ id, grid }: { id: BoardId; grid: HTMLElement | null }) {
  const { t } = useLanguage();
  const cell = grid?.querySelector<HTMLElement>(`[data-board="${id}"]`);
  return (
    <div className="card p-4 opacity-90 shadow-xl" style={{ width: cell?.offsetWidth }}>
      <h2 className="font-semibold">{t(titleKeyOf(id))}</h2>
    </div>
  );
}

function Popover({ onClose, children, label }: { onClose: () => void; children: ReactNode; label: string }) {
  const ref = useRef<HTMLDivElement | null>(null);
  useEscapeKey(onClose);
  useEffect(() => {
    const outside = (e: MouseEvent) => {
      if (ref.current && !ref.current.parentElement?.contains(e.target as Node)) onClose();
    };
    document.addEventListener('mousedown', outside);
    return () => document.removeEventListener('mousedown', outside);
  }, [onClose]);
  return (
    <div ref={ref} role="dialog" aria-label={label} className="absolute right-0 top-full z-20 mt-1 w-64 rounded-md border border-gray-200 bg-white p-3 text-sm shadow-lg dark:border-gray-700 dark:bg-gray-900">
      {children}
    </div>
  );
}

function BoardFrame({ id, layout, change, children }: { id: BoardId; layout: DashboardLayout; change: (next: (l: DashboardLayout) => DashboardLayout) => void; children: ReactNode }) {
  const { t, language } = useLanguage();
  const headingId = useId();
  const [open, setOpen] = useState<'info' | 'menu' | null>(null);
  const fixed = id === 'kpis';
  const { attributes, listeners, setNodeRef, setActivatorNodeRef, transform, transition, isDragging } = useSortable({ id, disabled: fixed });
  const width = boardWidth(layout, id);
  const title = t(titleKeyOf(id));
  const description = lookupText(language, `dashboard.desc.${id}`) || null;
  const close = useCallback(() => setOpen(null), []);
  const choose = (next: (l: DashboardLayout) => DashboardLayout) => {
    change(next);
    setOpen(null);
  };
  return (
    <section
      ref={setNodeRef}
      data-board={id}
      aria-labelledby={headingId}
      className={`card relative p-4 ${WIDTH_CLASS[width]} ${isDragging ? 'opacity-40' : ''}`}
      style={{ transform: CSS.Translate.toString(transform), transition }}
    >
      <div className="mb-3 flex items-center gap-2">
        {!fixed && (
          <button
            type="button"
            ref={setActivatorNodeRef}
            className="cursor-grab rounded p-1 text-gray-400 hover:text-gray-700 dark:hover:text-gray-200"
            {...attributes}
            {...listeners}
            aria-label={`${t('dashboard.dragToReorder')}: ${title}`}
            title={t('dashboard.dragToReorder')}
          >
            <GripVertical aria-hidden="true" className="h-4 w-4" />
          </button>
        )}
        <h2 id={headingId} className="flex-1 font-semibold">
          {title}
        </h2>
        <div className="relative flex gap-1">
          {description && (
            <button type="button" className="rounded p-1 text-gray-500 hover:text-gray-800 dark:hover:text-gray-200" aria-label={`${t('dashboard.info')}: ${title}`} aria-expanded={open === 'info'} onClick={() => setOpen(open === 'info' ? null : 'info')}>
              <Info aria-hidden="true" className="h-4 w-4" />
            </button>
          )}
          {!fixed && (
            <button type="button" className="rounded p-1 text-gray-500 hover:text-gray-800 dark:hover:text-gray-200" aria-label={`${t('dashboard.boardMenu')}: ${title}`} aria-expanded={open === 'menu'} onClick={() => setOpen(open === 'menu' ? null : 'menu')}>
              <Settings2 aria-hidden="true" className="h-4 w-4" />
            </button>
          )}
          {open === 'info' && description && (
            <Popover onClose={close} label={title}>
              {description}
            </Popover>
          )}
          {open === 'menu' && (
            <Popover onClose={close} label={`${t('dashboard.boardMenu')}: ${title}`}>
              <p className="mb-1 text-xs font-medium text-gray-600 dark:text-gray-400">{t('dashboard.width')}</p>
              <div className="mb-2 flex gap-1">
                {([1, 2, 3] as const).map((span) => (
                  <button key={span} type="button" aria-pressed={width === span} className={`btn-outline px-3 py-1 ${width === span ? 'bg-primary-600 text-white' : ''}`} onClick={() => choose((l) => setColSpan(l, id, span))}>
                    {span}
                  </button>
                ))}
              </div>
              <div className="flex flex-col items-stretch gap-1">
                <button type="button" className="btn-outline py-1" onClick={() => choose((l) => moveAmongVisible(l, id, -1))}>
                  {t('dashboard.moveUp')}
                </button>
                <button type="button" className="btn-outline py-1" onClick={() => choose((l) => moveAmongVisible(l, id, 1))}>
                  {t('dashboard.moveDown')}
                </button>
                <button type="button" className="btn-outline py-1" onClick={() => choose((l) => setHidden(l, id, true))}>
                  {t('dashboard.hide')}
                </button>
              </div>
            </Popover>
          )}
        </div>
      </div>
      {children}
    </section>
  );
}

function CustomizeDialog({ layout, change, onClose }: { layout: DashboardLayout; change: (next: (l: DashboardLayout) => DashboardLayout) => void; onClose: () => void }) {
  const { t } = useLanguage();
  const titleId = useId();
  const container = useFocusTrap<HTMLDivElement>(true, onClose);
  const kpisShown = !layout.hidden.includes('kpis');
  return (
    <div className="fixed inset-0 z-50 flex items-start justify-center overflow-y-auto bg-black/50 p-4 sm:p-8">
      <div ref={container} role="dialog" aria-modal="true" aria-labelledby={titleId} className="w-full max-w-lg rounded-lg bg-white p-6 shadow-xl dark:bg-gray-900">
        <h2 id={titleId} className="text-lg font-semibold">
          {t('dashboard.customize')}
        </h2>
        <p className="mb-4 text-sm text-gray-600 dark:text-gray-400">{t('dashboard.customizeHint')}</p>
        <ul className="space-y-1">
          {layout.order.map((id, i) => {
            const title = t(titleKeyOf(id));
            return (
              <li key={id} className="flex items-center gap-2 rounded px-2 py-1 hover:bg-gray-50 dark:hover:bg-gray-800">
                <label className="flex flex-1 items-center gap-2 text-sm">
                  <input type="checkbox" checked={!layout.hidden.includes(id)} onChange={(e) => change((l) => setHidden(l, id, !e.target.checked))} />
                  {title}
                </label>
                <button type="button" className="rounded p-1 disabled:opacity-30" disabled={i === 0} aria-label={`${t('dashboard.moveUp')}: ${title}`} onClick={() => change((l) => moveInOrder(l, id, -1))}>
                  <ChevronUp aria-hidden="true" className="h-4 w-4" />
                </button>
                <button type="button" className="rounded p-1 disabled:opacity-30" disabled={i === layout.order.length - 1} aria-label={`${t('dashboard.moveDown')}: ${title}`} onClick={() => change((l) => moveInOrder(l, id, 1))}>
                  <ChevronDown aria-hidden="true" className="h-4 w-4" />
                </button>
              </li>
            );
          })}
        </ul>
        {kpisShown && (
          <fieldset className="mt-4">
            <legend className="mb-1 text-sm font-semibold">{t('dashboard.board.kpis')}</legend>
            <div className="grid grid-cols-2 gap-1">
              {KPI_IDS.map((k) => {
                const checked = layout.options.kpis.includes(k);
                const last = checked && layout.options.kpis.length === 1;
                return (
                  <label key={k} className="flex items-center gap-2 text-sm" title={last ? t('dashboard.kpiKeepOne') : undefined}>
                    <input type="checkbox" checked={checked} disabled={last} title={last ? t('dashboard.kpiKeepOne') : undefined} onChange={() => change((l) => toggleKpi(l, k))} />
                    {t(`dashboard.kpi.${k}`)}
                  </label>
                );
              })}
            </div>
          </fieldset>
        )}
        <div className="mt-6 flex justify-end">
          <button type="button" className="btn-secondary" onClick={onClose}>
            {t('common.close')}
          </button>
        </div>
      </div>
    </div>
  );
}
