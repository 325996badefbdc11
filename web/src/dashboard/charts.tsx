// Traffic charts of the dashboard: a small sparkline for the rate cards and the two-line trend with
// its axis. Both draw into a 100 x 52 view box so they scale with their card.
import { formatRate, niceAxisMax, trendPaths } from '../connections/status';
import { translate } from '../i18n';

const top = 8;
const bottom = 46;

export function Sparkline({ values, tone }: { values: number[]; tone: 'upload' | 'download' }) {
  const { line, area } = trendPaths(values, niceAxisMax(values), top, bottom);
  return (
    <svg className={`sparkline ${tone}`} viewBox="0 0 100 52" preserveAspectRatio="none" aria-hidden="true">
      {area && <path className="area" d={area} />}
      {line && <path className="line" d={line} vectorEffect="non-scaling-stroke" />}
    </svg>
  );
}

const clock = (time: number) => new Date(time).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' });

// Upload and download of the same samples on one shared axis.
export function TrendChart({ upload, download, times, label }: { upload: number[]; download: number[]; times: number[]; label: string }) {
  const max = niceAxisMax([...upload, ...download]);
  const up = trendPaths(upload, max, top, bottom);
  const down = trendPaths(download, max, top, bottom);
  const grid = [top, (top + bottom) / 2, bottom];
  return (
    <figure className="trend-chart" aria-label={label}>
      <div className="trend-latest">
        <span className="upload">↑ {formatRate(upload[upload.length - 1] ?? 0)}</span>
        <span className="download">↓ {formatRate(download[download.length - 1] ?? 0)}</span>
      </div>
      <div className="trend-body">
        <div className="trend-axis" aria-hidden="true">
          <span>{formatRate(max)}</span>
          <span>{formatRate(max / 2)}</span>
          <span>0</span>
        </div>
        <svg viewBox="0 0 100 52" preserveAspectRatio="none" aria-hidden="true">
          {grid.map((y) => <line key={y} className="grid" x1="0" x2="100" y1={y} y2={y} vectorEffect="non-scaling-stroke" />)}
          {down.area && <path className="area download" d={down.area} />}
          {up.area && <path className="area upload" d={up.area} />}
          {down.line && <path className="line download" d={down.line} vectorEffect="non-scaling-stroke" />}
          {up.line && <path className="line upload" d={up.line} vectorEffect="non-scaling-stroke" />}
        </svg>
      </div>
      <figcaption className="trend-times">
        <span>{times.length ? clock(times[0]) : translate('等待采样')}</span>
        <span>{times.length ? clock(times[times.length - 1]) : translate('现在')}</span>
      </figcaption>
    </figure>
  );
}
