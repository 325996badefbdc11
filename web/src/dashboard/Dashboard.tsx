// The dashboard: whether the gateway runs, how its services stand, live rates with a one-minute
// trend, the activity by origin and every LAN device with its traffic. It reads only what the frame
// already holds (overview and device traffic) and starts nothing itself.
import { useEffect, useMemo, useRef, useState } from 'react';
import { displayState, formatBytes, formatRate, stateLabel, statusDetail } from '../connections/status';
import { useDeviceTraffic } from '../frame/traffic';
import type { PageProps } from '../frame/types';
import { currentLanguage, translate } from '../i18n';
import { Sparkline, TrendChart } from './charts';
import {
  activity, configState, deviceListState, deviceRows, gatewayLine, headerAction, lastHop, services, splitRate,
  topologyName, visibleWarnings, type DeviceRow, type TrafficReply,
} from './dashboard';
import './dashboard.css';

const closeDelay = 460;

export function openConnections(owner: string) {
  window.dispatchEvent(new CustomEvent('nimbrel:navigate', { detail: `connections?owner=${encodeURIComponent(owner)}` }));
}

function RateCard({ title, current, history, tone }: { title: string; current: number; history: number[]; tone: 'upload' | 'download' }) {
  const { number, unit } = splitRate(formatRate(current));
  const series = history.length ? [...history.slice(0, -1), current] : [current];
  const peak = Math.max(0, current, ...history);
  return (
    <article className={`dash-card rate-card ${tone}`} aria-label={title}>
      <header>
        <h2>{title}</h2>
        <small className="nb-muted">{translate('实时速率')}</small>
      </header>
      <p className="rate-value">
        <strong>{number}</strong> <span>{unit}</span>
      </p>
      <p className="nb-muted rate-peak">{translate('峰值 {{rate}}', { rate: formatRate(peak) })}</p>
      <Sparkline values={series} tone={tone} />
    </article>
  );
}

function DeviceTrend({ row, history }: { row: DeviceRow; history: Array<{ sampled_at: number; devices: Record<string, { upload: number; download: number }> }> }) {
  const samples = history.filter((p) => p.devices[row.key]);
  const egress = row.record.primary_egress || translate('暂无出口信息');
  const label = translate('{{name}} 流量趋势', { name: row.name });
  return (
    <div className="device-trend">
      <header>
        <div>
          <h3>{label}</h3>
          <small className="nb-muted">{`${row.ip} · ${egress}`}</small>
        </div>
        <button type="button" className="nb-button" onClick={() => openConnections(row.owner)}>
          {translate('查看 {{name}} 的连接', { name: row.name })}
        </button>
      </header>
      <TrendChart
        label={label}
        upload={samples.map((p) => p.devices[row.key].upload)}
        download={samples.map((p) => p.devices[row.key].download)}
        times={samples.map((p) => p.sampled_at)}
      />
    </div>
  );
}

export function Dashboard({ overview, connection, navigate }: PageProps) {
  const traffic = useDeviceTraffic();
  const reply = traffic.reply as TrafficReply | null;
  const gateway = overview?.status?.gateway;
  const display = connection && connection !== 'connected' ? connection : displayState(overview?.presentation, gateway, overview?.status?.runtime_state);
  const detail = statusDetail(overview?.presentation, Boolean(overview?.drift), gateway);
  const action = headerAction(overview);
  const interrupted = overview?.status?.runtime_state === 'interrupted';
  const warnings = visibleWarnings(overview);
  const config = configState(overview, display);
  const counts = activity(reply);
  // The rows carry translated texts: a change of language makes them again.
  const language = currentLanguage();
  const rows = useMemo(() => deviceRows(reply, gateway), [reply, gateway, language]);
  const list = deviceListState(reply, traffic.error, gateway);

  const [selected, setSelected] = useState<string | null>(null);
  const [panelOpen, setPanelOpen] = useState(false);
  const closing = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(closing.current), []);
  const toggleRow = (key: string) => {
    window.clearTimeout(closing.current);
    if (selected === key && panelOpen) {
      setPanelOpen(false);
      closing.current = window.setTimeout(() => setSelected(null), closeDelay);
      return;
    }
    setSelected(key);
    setPanelOpen(true);
  };
  const selectedRow = rows.find((r) => r.key === selected);

  const history = traffic.history;
  const uploads = history.map((p) => p.upload);
  const downloads = history.map((p) => p.download);
  const currentUpload = reply?.gateway_rates?.upload ?? 0;
  const currentDownload = reply?.gateway_rates?.download ?? 0;
  const totals = reply?.totals ?? {};

  const onHeader = () => {
    if (action.target === 'page') navigate('network');
    else navigate('network', action.target);
  };

  return (
    <section className="dashboard" aria-labelledby="page-title">
      <header className="dash-header">
        <div>
          <p className="eyebrow">CONTROL CENTER</p>
          <h1 id="page-title">{translate('全屋网关，一眼可见')}</h1>
          <p className="nb-muted">{translate('Nimbrel 负责网关生命周期；mihomo 是当前代理引擎。')}</p>
        </div>
        <button type="button" className={`nb-button ${action.danger ? 'danger' : 'primary'}`} disabled={action.disabled} onClick={onHeader}>
          {action.label}
        </button>
      </header>

      {interrupted && (
        <div className="banner warning" role="note">
          <p>
            <strong>{translate('上一次网关运行被 Mac 重启中断。')}</strong> {translate('请安全清理旧状态，再重新启动完整网关。')}
          </p>
        </div>
      )}
      {warnings.map((warning) => (
        <div key={warning} className="banner warning" role="note">
          <p>{warning}</p>
        </div>
      ))}

      <div className="dash-grid">
        <article className={`dash-card gateway-card state-${display}`} aria-labelledby="gateway-card-title">
          <h2 id="gateway-card-title" className="nb-muted">{translate('网关')}</h2>
          <p className="gateway-state" id="gateway-state" role="status" aria-label={translate('网关状态')} data-state={display}>
            <span className="status-dot" aria-hidden="true" />
            <strong>{stateLabel(display)}</strong>
          </p>
          <p className="nb-muted">{gatewayLine(overview, detail)}</p>
          <dl className="gateway-meta">
            <div>
              <dt>{translate('接管模式')}</dt>
              <dd>{topologyName(overview?.topology)}</dd>
            </div>
            <div>
              <dt>{translate('配置状态')}</dt>
              <dd className={config.warning ? 'warning' : undefined}>{config.text}</dd>
            </div>
          </dl>
          <ul className="service-strip" aria-label={translate('核心服务')}>
            {services(overview, display).map((s) => (
              <li key={s.name} className={`tone-${s.tone}`}>
                <span className="service-dot" aria-hidden="true" />
                <span className="service-name">{s.name}</span>
                <span className="service-word">{s.word}</span>
              </li>
            ))}
          </ul>
        </article>
        <RateCard title={translate('上传')} current={currentUpload} history={uploads} tone="upload" />
        <RateCard title={translate('下载')} current={currentDownload} history={downloads} tone="download" />
        <article className="dash-card activity-card" aria-labelledby="activity-title">
          <h2 id="activity-title">{translate('当前活动')}</h2>
          <p className="activity-total"><strong>{counts.total}</strong> <span className="nb-muted">{translate('个连接', { count: counts.total })}</span></p>
          <dl>
            <div><dt>{translate('本机连接')}</dt><dd>{counts.mac}</dd></div>
            <div><dt>{translate('已归属设备连接')}</dt><dd>{counts.attributed}</dd></div>
            <div><dt>{translate('待识别设备连接')}</dt><dd>{counts.unidentified}</dd></div>
          </dl>
        </article>
        <article className="dash-card trend-card" aria-labelledby="trend-title">
          <h2 id="trend-title">{translate('流量趋势')}</h2>
          <small className="nb-muted">{translate('网关全部 mihomo 活跃连接 · 近 60 秒内存采样')}</small>
          <TrendChart
            label={translate('流量趋势')}
            upload={history.length ? [...uploads.slice(0, -1), currentUpload] : []}
            download={history.length ? [...downloads.slice(0, -1), currentDownload] : []}
            times={history.map((p) => p.sampled_at)}
          />
        </article>
      </div>

      <section id="active-devices" className="dash-card active-devices" tabIndex={-1} aria-labelledby="active-devices-title">
        <header className="devices-head">
          <h2 id="active-devices-title">{translate('活跃设备')}</h2>
          <div className="devices-actions">
            {selectedRow && (
              <button type="button" className="nb-button" onClick={() => toggleRow(selectedRow.key)}>
                {panelOpen ? translate('收起趋势') : translate('展开趋势')}
              </button>
            )}
            <button type="button" className="nb-button" onClick={() => openConnections('all')}>{translate('查看全部连接')}</button>
          </div>
        </header>
        {list.warning && <div className="banner warning" role="note"><p>{list.warning}</p></div>}
        {list.empty ? (
          <p className="nb-muted devices-empty">{list.empty}</p>
        ) : (
          <>
            <div className="table-scroll">
              <table className="device-table stacked">
                <thead>
                  <tr>
                    <th scope="col">{translate('设备')}</th>
                    <th scope="col">IP</th>
                    <th scope="col">{translate('连接')}</th>
                    <th scope="col">{translate('上传')}</th>
                    <th scope="col">{translate('下载')}</th>
                    <th scope="col">{translate('主出口')}</th>
                  </tr>
                </thead>
                <tbody>
                  {rows.map((row) => {
                    const r = row.record;
                    const chain = r.primary_egress ?? '';
                    return (
                      <tr
                        key={row.key}
                        data-device-key={row.key}
                        aria-selected={selected === row.key}
                        className={selected === row.key ? 'selected' : undefined}
                        onClick={() => toggleRow(row.key)}
                      >
                        <th scope="row">
                          <button type="button" className="device-name" aria-expanded={selected === row.key && panelOpen} onClick={(e) => { e.stopPropagation(); toggleRow(row.key); }}>
                            <span className={`online-dot${row.online ? ' online' : ''}`} aria-hidden="true" />
                            <span>
                              <strong>{row.name}</strong>
                              <small className="nb-muted">{row.identity}</small>
                            </span>
                          </button>
                        </th>
                        <td data-label="IP">{row.ip}</td>
                        <td data-label={translate('连接')}>{r.active_connections ?? 0}</td>
                        <td data-label={translate('上传')}>
                          {formatRate(r.upload_rate ?? 0)}
                          <small className="nb-muted">{translate('累计 {{total}}', { total: formatBytes(r.upload ?? 0) })}</small>
                        </td>
                        <td data-label={translate('下载')}>
                          {formatRate(r.download_rate ?? 0)}
                          <small className="nb-muted">{translate('累计 {{total}}', { total: formatBytes(r.download ?? 0) })}</small>
                        </td>
                        <td data-label={translate('主出口')} title={chain || undefined}>
                          {lastHop(chain)}
                          <small className="nb-muted">{chain || translate('暂无出口')}</small>
                        </td>
                      </tr>
                    );
                  })}
                </tbody>
              </table>
            </div>
            {(reply?.devices ?? []).length === 0 && <p className="nb-muted devices-empty">{translate('暂无 DHCP、静态登记或当前流量观察到的 LAN 设备')}</p>}
            {selectedRow && (
              <div className={`trend-panel${panelOpen ? ' open' : ' closing'}`}>
                <DeviceTrend row={selectedRow} history={history} />
              </div>
            )}
            <p className="nb-muted devices-summary">
              {translate('下游设备 {{devices}} 台 · {{connections}} 个连接 · ↑ {{upload}} · ↓ {{download}}', {
                devices: totals.devices ?? 0,
                connections: totals.active_connections ?? 0,
                upload: formatRate(totals.upload_rate ?? 0),
                download: formatRate(totals.download_rate ?? 0),
              })}
            </p>
            {counts.unidentified > 0 && (
              <p className="nb-muted">{translate('其中 {{connections}} 个待识别设备连接，仅确认了当前 LAN 源 IP。', { connections: counts.unidentified })}</p>
            )}
            {counts.unclassified > 0 && (
              <p className="nb-muted">{translate('另有 {{connections}} 个连接无法判断来源，可在连接页查看。', { connections: counts.unclassified })}</p>
            )}
            {list.failure && <p className="form-error" role="alert">{list.failure}</p>}
          </>
        )}
      </section>
    </section>
  );
}
