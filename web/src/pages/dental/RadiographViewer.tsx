// The full-window radiograph viewer: zoom, pan, brightness, contrast,
// inversion, rotation and a calibrated length measurement in the image's own
// pixels, so that zooming, panning or rotating never changes a length.

import { useRef, useState, type KeyboardEvent, type MouseEvent, type PointerEvent } from 'react';
import { createPortal } from 'react-dom';
import { useFocusTrap } from '../../components/useFocusTrap';
import { useLanguage } from '../../i18n/LanguageProvider';
import { screenArea } from '../../lib/screenArea';
import {
  ZOOM_MAX,
  ZOOM_MIN,
  addMeasurePoint,
  calibration,
  lengthText,
  moveCursor,
  pixelLength,
  proportionalPoint,
  screenToImage,
  stepZoom,
  type Point,
} from './imaging';

const CURSOR_COLOUR = '#22d3ee';
const MEASURE_COLOUR = '#facc15';

export function RadiographViewer({ url, fallbackSize, onClose }: { url: string; fallbackSize: { width: number; height: number }; onClose: () => void }) {
  const { t } = useLanguage();
  const [zoom, setZoom] = useState(1);
  const [pan, setPan] = useState<Point>({ x: 0, y: 0 });
  const [brightness, setBrightness] = useState(100);
  const [contrast, setContrast] = useState(100);
  const [invert, setInvert] = useState(false);
  const [rotation, setRotation] = useState(0);
  const [measure, setMeasure] = useState(false);
  const [points, setPoints] = useState<Point[]>([]);
  const [cursor, setCursor] = useState<Point | null>(null);
  const [pxPerMm, setPxPerMm] = useState<number | null>(null);
  const [realMm, setRealMm] = useState('');
  const [size, setSize] = useState(fallbackSize);
  const stage = useRef<HTMLDivElement | null>(null);
  const drag = useRef<{ x: number; y: number; pan: Point } | null>(null);

  const clearMeasurement = () => {
    setPoints([]);
    setPxPerMm(null);
    setRealMm('');
  };
  // Escape clears a measurement first and closes the viewer only when there is none.
  const escape = () => {
    if (measure && points.length > 0) setPoints([]);
    else onClose();
  };
  const trap = useFocusTrap<HTMLDivElement>(true, escape);

  const width = size.width || 1;
  const height = size.height || 1;
  const centre = (): Point => cursor ?? { x: width / 2, y: height / 2 };

  const reset = () => {
    setZoom(1);
    setPan({ x: 0, y: 0 });
    setBrightness(100);
    setContrast(100);
    setInvert(false);
    setRotation(0);
    clearMeasurement();
  };

  const imagePointOf = (event: MouseEvent): Point => {
    const box = stage.current;
    const click = { x: event.clientX, y: event.clientY };
    if (!box || !box.offsetWidth || !box.offsetHeight) {
      const target = (event.currentTarget as Element).getBoundingClientRect();
      return proportionalPoint(click, target, width, height);
    }
    const rect = box.getBoundingClientRect();
    return screenToImage(
      click,
      { centre: { x: rect.left + rect.width / 2, y: rect.top + rect.height / 2 }, layoutWidth: box.offsetWidth, layoutHeight: box.offsetHeight, zoom, rotation },
      width,
      height,
    );
  };

  const onOverlayClick = (event: MouseEvent) => {
    if (!measure) return;
    const point = imagePointOf(event);
    setCursor(point);
    setPoints((current) => addMeasurePoint(current, point));
  };

  const onOverlayKey = (event: KeyboardEvent) => {
    if (!measure) return;
    const moved = moveCursor(centre(), event.key, event.shiftKey, width, height);
    if (moved) {
      event.preventDefault();
      setCursor(moved);
    } else if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      const at = centre();
      setCursor(at);
      setPoints((current) => addMeasurePoint(current, at));
    }
  };

  const onPointerDown = (event: PointerEvent) => {
    if (measure || event.button !== 0) return;
    drag.current = { x: event.clientX, y: event.clientY, pan };
    (event.currentTarget as Element).setPointerCapture?.(event.pointerId);
  };
  const onPointerMove = (event: PointerEvent) => {
    const start = drag.current;
    if (!start) return;
    setPan({ x: start.pan.x + event.clientX - start.x, y: start.pan.y + event.clientY - start.y });
  };
  const endDrag = () => {
    drag.current = null;
  };

  const pixels = pixelLength(points);
  const cursorShown = measure ? centre() : null;
  const strokeWidth = Math.max(1, width / 400);

  // On the screen area, so the layout of the section that opens it cannot
  // move it and the notices stay clear of it.
  return createPortal(
    <div ref={trap} role="dialog" aria-modal="true" aria-labelledby="radiograph-viewer-title" className="fixed inset-0 z-50 flex flex-col bg-gray-950 text-gray-100">
      <div className="flex flex-wrap items-center gap-2 border-b border-gray-800 p-2 text-sm">
        <h2 id="radiograph-viewer-title" className="mr-2 font-semibold">
          {t('dental.viewer.title')}
        </h2>
        <button type="button" className="btn-secondary px-2 py-1" aria-label={t('dental.viewer.zoomOut')} title={t('dental.viewer.zoomOut')} disabled={zoom <= ZOOM_MIN} onClick={() => setZoom((z) => stepZoom(z, -1))}>
          −
        </button>
        <span className="w-14 text-center" aria-live="polite">
          {Math.round(zoom * 100)}%
        </span>
        <button type="button" className="btn-secondary px-2 py-1" aria-label={t('dental.viewer.zoomIn')} title={t('dental.viewer.zoomIn')} disabled={zoom >= ZOOM_MAX} onClick={() => setZoom((z) => stepZoom(z, 1))}>
          +
        </button>
        <label className="flex items-center gap-1">
          {t('dental.viewer.brightness')}
          <input type="range" min={0} max={200} value={brightness} onChange={(e) => setBrightness(Number(e.target.value))} />
        </label>
        <label className="flex items-center gap-1">
          {t('dental.viewer.contrast')}
          <input type="range" min={0} max={200} value={contrast} onChange={(e) => setContrast(Number(e.target.value))} />
        </label>
        <button type="button" className={invert ? 'btn-primary px-2 py-1' : 'btn-secondary px-2 py-1'} aria-pressed={invert} onClick={() => setInvert((v) => !v)}>
          {t('dental.viewer.invert')}
        </button>
        <button type="button" className="btn-secondary px-2 py-1" onClick={() => setRotation((r) => (r + 90) % 360)}>
          {t('dental.viewer.rotate')}
        </button>
        <button
          type="button"
          className={measure ? 'btn-primary px-2 py-1' : 'btn-secondary px-2 py-1'}
          aria-pressed={measure}
          onClick={() => {
            if (measure) clearMeasurement();
            setMeasure((v) => !v);
          }}
        >
          {t('dental.viewer.measure')}
        </button>
        <button type="button" className="btn-secondary px-2 py-1" onClick={reset}>
          {t('dental.viewer.reset')}
        </button>
        <button type="button" className="btn-secondary ml-auto px-2 py-1" onClick={onClose}>
          {t('dental.viewer.close')}
        </button>
      </div>

      {measure && (
        <div className="flex flex-wrap items-center gap-3 border-b border-gray-800 p-2 text-sm" data-testid="length-bar">
          <span>
            {t('dental.viewer.length')}: <strong data-testid="measured-length">{lengthText(pixels, pxPerMm, t)}</strong>
          </span>
          {points.length === 2 && (
            <>
              <label className="flex items-center gap-1">
                {t('dental.viewer.realLengthMm')}
                <input type="number" min={0} step="0.1" className="input w-24 py-1 text-gray-900" value={realMm} onChange={(e) => setRealMm(e.target.value)} />
              </label>
              <button
                type="button"
                className="btn-secondary px-2 py-1"
                onClick={() => {
                  const next = calibration(pixels, Number(realMm));
                  if (next !== null) setPxPerMm(next);
                }}
              >
                {t('dental.viewer.calibrate')}
              </button>
            </>
          )}
          {!pxPerMm && <span className="text-gray-400">{t('dental.viewer.notCalibrated')}</span>}
        </div>
      )}

      <div
        className="relative flex flex-1 touch-none items-center justify-center overflow-hidden"
        onWheel={(e) => setZoom((z) => stepZoom(z, e.deltaY < 0 ? 1 : -1))}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={endDrag}
        onPointerCancel={endDrag}
      >
        <div
          ref={stage}
          className="relative"
          style={{ transform: `translate(${pan.x}px, ${pan.y}px) scale(${zoom}) rotate(${rotation}deg)` }}
        >
          <img
            src={url}
            alt=""
            draggable={false}
            className="block max-h-[70vh] max-w-[85vw] select-none"
            style={{ filter: `brightness(${brightness}%) contrast(${contrast}%) invert(${invert ? 1 : 0})` }}
            onLoad={(e) => {
              const img = e.currentTarget;
              if (img.naturalWidth && img.naturalHeight) setSize({ width: img.naturalWidth, height: img.naturalHeight });
            }}
          />
          <svg
            viewBox={`0 0 ${width} ${height}`}
            preserveAspectRatio="none"
            className={`absolute inset-0 h-full w-full ${measure ? 'cursor-crosshair' : ''}`}
            tabIndex={measure ? 0 : -1}
            role={measure ? 'application' : undefined}
            aria-label={measure ? t('dental.viewer.measureHint') : undefined}
            onClick={onOverlayClick}
            onKeyDown={onOverlayKey}
          >
            {cursorShown && (
              <g stroke={CURSOR_COLOUR} strokeWidth={strokeWidth}>
                <line x1={cursorShown.x - width * 0.01} y1={cursorShown.y} x2={cursorShown.x + width * 0.01} y2={cursorShown.y} />
                <line x1={cursorShown.x} y1={cursorShown.y - height * 0.01} x2={cursorShown.x} y2={cursorShown.y + height * 0.01} />
              </g>
            )}
            {points.length === 2 && <line x1={points[0].x} y1={points[0].y} x2={points[1].x} y2={points[1].y} stroke={MEASURE_COLOUR} strokeWidth={2} />}
            {points.map((p, i) => (
              <circle key={i} cx={p.x} cy={p.y} r={4} fill={MEASURE_COLOUR} />
            ))}
          </svg>
        </div>
      </div>
    </div>,
    screenArea(),
  );
}
