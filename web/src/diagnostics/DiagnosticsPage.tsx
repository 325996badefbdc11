// The diagnostics page: the background doctor, the core's proxy providers, recent logs (secrets
// already masked by the service) and the lifecycle operations and recovery records.
import { useCallback, useEffect, useRef, useState } from 'react';
import { translate } from '../i18n';
import { api } from '../release/api';
import type { PageProps } from '../frame/types';
import { doctorButton, doctorSubtitle, operationLines, recoveryLine, type DoctorStatus, type OperationRecord } from './diagnostics';
import '../devices/devices.css';
import './diagnostics.css';

interface Diagnostics {
  revision?: string;
  logs?: Record<string, string[] | null>;
  operations?: OperationRecord[] | null;
  recovery?: { stage?: string };
  connection_error?: string;
}

interface ProxyProvider {
  name: string;
  vehicle_type?: string;
  proxy_count?: number;
  proxies?: Array<{ name: string; alive?: boolean }> | null;
}

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));
const doctorPoll = 500;

export function DiagnosticsPage({ overview, navigate }: PageProps) {
  const [diagnostics, setDiagnostics] = useState<Diagnostics | null>(null);
  const [doctor, setDoctor] = useState<DoctorStatus | null>(null);
  const [doctorError, setDoctorError] = useState('');
  const [runError, setRunError] = useState('');
  const mounted = useRef(true);
  const polling = useRef(false);

  const revision = overview?.revision;
  const gateway = overview?.status?.gateway;

  useEffect(() => {
    let current = true;
    api.diagnostics().then((d) => current && setDiagnostics(d as Diagnostics), () => current && setDiagnostics(null));
    return () => {
      current = false;
    };
  }, [revision, gateway]);

  // While the doctor runs, its status is read again shortly after each answer, one read at a time.
  const readDoctor = useCallback(async () => {
    if (polling.current) return;
    polling.current = true;
    try {
      for (;;) {
        let state: string | undefined;
        try {
          const status = (await api.doctorStatus()) as DoctorStatus;
          if (!mounted.current) return;
          setDoctor(status);
          setDoctorError('');
          state = status.state;
        } catch (e) {
          if (!mounted.current) return;
          setDoctorError(messageOf(e));
          state = 'running-unknown';
        }
        if (state !== 'running' && state !== 'running-unknown') return;
        if (state === 'running-unknown' && doctorStateRef.current !== 'running') return;
        await new Promise((r) => setTimeout(r, doctorPoll));
        if (!mounted.current) return;
      }
    } finally {
      polling.current = false;
    }
  }, []);
  const doctorStateRef = useRef<string | undefined>(undefined);
  doctorStateRef.current = doctor?.state;

  useEffect(() => {
    mounted.current = true;
    void readDoctor();
    return () => {
      mounted.current = false;
    };
  }, [readDoctor, revision]);

  const run = async () => {
    setRunError('');
    try {
      const status = (await api.runDoctor()) as DoctorStatus;
      setDoctor(status);
      void readDoctor();
    } catch (e) {
      setRunError(messageOf(e));
    }
  };

  const providers = ((overview?.providers as { proxy_providers?: ProxyProvider[] } | undefined)?.proxy_providers) ?? [];
  const logs = Object.entries(diagnostics?.logs ?? {});
  const stage = diagnostics?.recovery?.stage;
  const operations = operationLines(diagnostics?.operations);

  return (
    <section className="diagnostics-page" aria-labelledby="page-title">
      <header className="page-head">
        <h1 id="page-title">{translate('诊断与 Provider')}</h1>
      </header>

      <section className="card doctor" aria-labelledby="doctor-title">
        <header className="section-head">
          <div>
            <h2 id="doctor-title">Doctor</h2>
            <p className="nb-muted">{doctorSubtitle(doctor)}</p>
          </div>
          <button type="button" className="nb-button primary" disabled={doctor?.state === 'running'} onClick={() => void run()}>
            {doctorButton(doctor)}
          </button>
        </header>
        {doctorError && <p className="nb-error-text" role="alert">{translate('Doctor 状态暂不可用：{{error}}', { error: doctorError })}</p>}
        {runError && <p className="nb-error-text" role="alert">{runError}</p>}
        {doctor?.state === 'failed' && doctor.error && <p className="nb-error-text" role="alert">{translate('Doctor 后台任务失败：{{error}}', { error: doctor.error })}</p>}
        {(doctor?.checks ?? []).length > 0 && (
          <ul className="checks">
            {doctor!.checks!.map((c) => (
              <li key={c.name} className={c.ok ? 'ok' : 'bad'}>
                <span aria-hidden="true">{c.ok ? '✓' : '✕'}</span>
                <strong>{c.name}</strong>
                {c.message && <span className="nb-muted">{c.message}</span>}
              </li>
            ))}
          </ul>
        )}
      </section>

      <section className="card" aria-labelledby="providers-title">
        <header className="section-head">
          <h2 id="providers-title">{translate('代理 Provider')}</h2>
          <button type="button" className="nb-button" onClick={() => navigate('connections')}>{translate('查看全部连接')}</button>
        </header>
        {providers.length === 0 ? (
          <p className="nb-muted">{translate('当前没有代理 Provider。')}</p>
        ) : (
          <ul className="providers">
            {providers.map((p) => (
              <li key={p.name}>
                <span className={`dot${(p.proxies ?? []).some((x) => x.alive) ? ' alive' : ''}`} aria-hidden="true" />
                <strong>{p.name}</strong>
                <small className="nb-muted">{translate('{{count}} 个节点', { count: p.proxy_count ?? 0 })} · {p.vehicle_type}</small>
                <button type="button" className="nb-button" onClick={() => void api.refreshProvider(p.name).catch(() => undefined)}>{translate('刷新')}</button>
              </li>
            ))}
          </ul>
        )}
      </section>

      <section className="card" aria-labelledby="logs-title">
        <h2 id="logs-title">{translate('最近日志')}</h2>
        {logs.length === 0 && <p className="nb-muted">{translate('暂无日志')}</p>}
        {logs.map(([process, lines]) => (
          <div key={process} className="log-block">
            <h3>{process}</h3>
            <pre>{(lines ?? []).length > 0 ? (lines ?? []).slice(-80).join('\n') : 'No log output'}</pre>
          </div>
        ))}
      </section>

      <section className="card" aria-labelledby="operations-title">
        <h2 id="operations-title">{translate('操作与恢复记录')}</h2>
        <p>{recoveryLine(stage, overview?.recovery?.stage)}</p>
        {operations.length === 0 ? (
          <p className="nb-muted">{translate('尚无生命周期操作记录')}</p>
        ) : (
          <ul className="operations">
            {operations.map((op, i) => (
              <li key={i}><strong>{op.title}</strong><small className="nb-muted">{op.detail}</small></li>
            ))}
          </ul>
        )}
      </section>
    </section>
  );
}
