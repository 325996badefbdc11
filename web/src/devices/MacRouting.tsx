// The Mac's own routing through the running core: by rule, through one fixed exit, or direct. The
// change goes live at once; existing connections keep their old route until refreshed.
import { useCallback, useEffect, useRef, useState } from 'react';
import { translate } from '../i18n';
import { api } from '../release/api';
import type { RefreshSuggestion } from '../frame/types';
import { ExitSelector, type ExitGroup, type HealthSnapshot } from './ExitSelector';
import type { TailscaleRecord } from './model';

export interface LocalRouting {
  mode?: string;
  available_modes?: string[] | null;
  global_group?: ExitGroup | null;
  udp_behavior?: string;
  warning?: string;
}

// Only the newest read lands.
export function useLocalRouting(active: boolean) {
  const [routing, setRouting] = useState<LocalRouting | null>(null);
  const [error, setError] = useState('');
  const reads = useRef(0);
  const read = useCallback(async () => {
    const n = ++reads.current;
    try {
      const reply = (await api.localRouting()) as LocalRouting;
      if (n === reads.current) {
        setRouting(reply);
        setError('');
      }
    } catch (e) {
      if (n === reads.current) setError(e instanceof Error ? e.message : String(e));
    }
  }, []);
  useEffect(() => {
    if (active) void read();
    else {
      reads.current++;
      setRouting(null);
    }
  }, [active, read]);
  return { routing, setRouting, error, read };
}

const macSuggestion = (selection?: string): RefreshSuggestion => ({ key: 'gateway-local', scope: 'gateway_local', subject: translate('本机 Mac'), selection });

interface Props {
  running: boolean;
  health: HealthSnapshot | null;
  tailscale: TailscaleRecord | null;
  testing: ReadonlySet<string>;
  onTest: (names: string[]) => void;
  suggestRefresh: (s: RefreshSuggestion) => void;
  openPolicies: () => void;
}

export function MacRoutingCard({ running, health, tailscale, testing, onTest, suggestRefresh, openPolicies }: Props) {
  const { routing, setRouting, error, read } = useLocalRouting(running);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState('');
  const [refreshNote, setRefreshNote] = useState('');

  const change = async (mode: string, policy: string) => {
    setBusy(true);
    setFailure('');
    try {
      const reply = (await api.setLocalRouting(mode, policy)) as LocalRouting;
      setRouting(reply);
      suggestRefresh(macSuggestion(policy || mode));
    } catch (e) {
      setFailure(e instanceof Error ? e.message : String(e));
      throw e;
    } finally {
      setBusy(false);
      void read();
    }
  };

  const refreshConnections = async () => {
    setRefreshNote('');
    try {
      const reply = (await api.refreshLocalConnections()) as { closed_connections?: number };
      const count = Number(reply.closed_connections ?? 0);
      setRefreshNote(count > 0 ? translate('已关闭 {{count}} 个连接，等待客户端建立新连接。', { count }) : translate('当前没有需要刷新的连接。'));
    } catch (e) {
      setRefreshNote(e instanceof Error ? e.message : String(e));
    }
  };

  const modes = [
    { id: 'rule', label: '按规则' },
    { id: 'global', label: '固定出口' },
    { id: 'direct', label: '本机直连' },
  ].filter((m) => m.id !== 'global' || (routing?.available_modes ?? []).includes('global'));
  const group = routing?.global_group;

  return (
    <section className="card mac-routing" aria-labelledby="mac-routing-title">
      <h2 id="mac-routing-title">{translate('当前 Mac 的设备设置')}</h2>
      {!running ? (
        <p className="nb-muted">{translate('启动网关后可用')}</p>
      ) : !routing ? (
        <p className="nb-muted">{error ? translate('读取失败：{{error}}', { error }) : translate('正在读取…')}</p>
      ) : (
        <>
          <div className="segmented" role="radiogroup" aria-label={translate('本机路由方式')}>
            {modes.map((m) => (
              <button
                key={m.id}
                type="button"
                role="radio"
                aria-checked={routing.mode === m.id}
                className={`nb-button${routing.mode === m.id ? ' primary' : ''}`}
                disabled={busy}
                onClick={() => routing.mode !== m.id && void change(m.id, m.id === 'global' ? group?.selected ?? '' : '').catch(() => undefined)}
              >
                {translate(m.label)}
              </button>
            ))}
          </div>
          {routing.mode === 'global' && group && (
            <ExitSelector
              title={translate('本机固定出口')}
              group={group}
              health={health}
              tailscale={tailscale}
              testing={testing}
              onTest={onTest}
              onSelect={(policy) => change('global', policy)}
            />
          )}
          {routing.mode === 'global' && routing.udp_behavior === 'reject' && (
            <p className="note warning">{translate('所选出口不支持 UDP，本机 UDP 流量会被拒绝。')}</p>
          )}
          {routing.warning && <p className="note warning">{routing.warning}</p>}
          {failure && <p className="nb-error-text" role="alert">{failure}</p>}
          <div className="row-actions">
            <button type="button" className="nb-button" onClick={() => window.dispatchEvent(new CustomEvent('nimbrel:navigate', { detail: 'connections?owner=gateway-local' }))}>
              {translate('查看本机连接')}
            </button>
            <button type="button" className="nb-button" onClick={() => void refreshConnections()}>{translate('刷新本机连接')}</button>
            <button type="button" className="nb-button" onClick={openPolicies}>{translate('前往策略页')}</button>
          </div>
          {refreshNote && <p className="nb-muted" role="status">{refreshNote}</p>}
        </>
      )}
    </section>
  );
}
