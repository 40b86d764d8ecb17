// The trend chart card: a titled sparkline of one value over time and the
// table of its points. The trend pages and the Growth page use it.

import { useLanguage } from '../../i18n/LanguageProvider';
import { formatListDate } from '../../i18n/dates';
import { CHART, sparkline, type Point } from './trends';

export function TrendChart({
  title,
  unit,
  points,
  formatDate,
}: {
  title: string;
  unit?: string;
  points: readonly Point[];
  formatDate?: (date: string) => string;
}) {
  const { t, language } = useLanguage();
  const dateText = formatDate ?? ((d: string) => formatListDate(d, language));
  const withUnit = (value: number) => (unit ? `${value} ${unit}` : String(value));
  const latest = points.length > 0 ? points[points.length - 1] : null;
  const coords = sparkline(points);
  return (
    <section className="card space-y-3 p-4" aria-label={title}>
      <header className="flex items-baseline justify-between gap-2">
        <h3 className="font-semibold text-gray-900 dark:text-gray-100">{title}</h3>
        {latest && <span className="whitespace-nowrap text-lg font-bold text-primary-600">{withUnit(latest.value)}</span>}
      </header>
      {points.length === 0 ? (
        <p className="text-sm text-gray-500">{t('trends.noMeasurements')}</p>
      ) : (
        <>
          <svg
            role="img"
            aria-label={`${title} ${t('trends.overTime')}`}
            viewBox={`0 0 ${CHART.width} ${CHART.height}`}
            className="h-20 w-full text-primary-600"
          >
            {coords.length > 1 && (
              <polyline
                fill="none"
                stroke="currentColor"
                strokeWidth="1.5"
                points={coords.map((c) => `${c.x},${c.y}`).join(' ')}
              />
            )}
            {coords.map((c, i) => (
              <circle key={i} cx={c.x} cy={c.y} r={2.5} fill="currentColor" />
            ))}
          </svg>
          <table className="w-full text-sm">
            <thead>
              <tr className="text-left text-gray-500">
                <th className="py-1 font-medium">{t('trends.date')}</th>
                <th className="py-1 font-medium">{t('trends.value')}</th>
              </tr>
            </thead>
            <tbody>
              {[...points].reverse().map((p, i) => (
                <tr key={i} className="border-t border-gray-100 dark:border-gray-800">
                  <td className="py-1">{dateText(p.date)}</td>
                  <td className="py-1">{withUnit(p.value)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </>
      )}
    </section>
  );
}

export default TrendChart;
