// After an exit changed, connections that already exist keep their old route until they end. These
// prompts offer to close them so clients reconnect through the new exit.
import { useEffect, useState } from 'react';
import { translate } from '../i18n';
import { api } from '../release/api';
import type { RefreshSuggestion } from './types';

const closeAfter = 6000;

const explanations: Record<RefreshSuggestion['scope'], string> = {
  gateway_local: '刷新会关闭 Mac 本机经过 Mihomo 的现有连接，应用会自动重新连接。',
  policy_group: '刷新会关闭当前经过此策略组的连接，客户端重新连接后使用新出口。',
  device: '刷新会关闭此设备的现有连接，客户端重新连接后使用新出口。',
};

function refreshButton(s: RefreshSuggestion): string {
  if (s.scope === 'gateway_local') return translate('刷新 Mac 本机连接');
  if (s.scope === 'policy_group') return translate('刷新经过此策略组的连接');
  return translate('刷新 {{name}} 连接', { name: s.subject });
}

function Prompt({ suggestion, onClose, refreshOverview }: { suggestion: RefreshSuggestion; onClose: (key: string) => void; refreshOverview: () => Promise<void> }) {
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState('');
  const [failure, setFailure] = useState('');

  useEffect(() => {
    if (!result) return;
    const timer = window.setTimeout(() => onClose(suggestion.key), closeAfter);
    return () => window.clearTimeout(timer);
  }, [result, suggestion.key, onClose]);

  const run = async () => {
    setBusy(true);
    setFailure('');
    try {
      const reply = (suggestion.scope === 'gateway_local'
        ? await api.refreshLocalConnections()
        : suggestion.scope === 'policy_group'
          ? await api.refreshPolicyConnections(suggestion.group ?? '')
          : await api.refreshDeviceConnections(suggestion.deviceID ?? '')) as { closed_connections?: number };
      const count = Number(reply?.closed_connections ?? 0);
      setResult(count > 0 ? translate('已关闭 {{count}} 个连接，等待客户端建立新连接。', { count }) : translate('当前没有需要刷新的连接。'));
      void refreshOverview();
    } catch (error) {
      setFailure(error instanceof Error ? error.message : String(error));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="refresh-prompt" aria-label={translate('{{name}} 的出口已切换', { name: suggestion.subject })}>
      <strong>{failure ? translate('出口已切换，连接刷新失败') : translate('{{name}} 的出口已切换', { name: suggestion.subject })}</strong>
      {result ? <p>{result}</p> : failure ? <p className="nb-error-text">{failure}</p> : <p>{translate(explanations[suggestion.scope])}</p>}
      {!result && (
        <div className="progress-actions">
          <button type="button" className="nb-button primary" disabled={busy} onClick={() => void run()}>
            {failure ? translate('重试刷新连接') : refreshButton(suggestion)}
          </button>
          <button type="button" className="nb-button" onClick={() => onClose(suggestion.key)}>
            {translate('暂不刷新')}
          </button>
        </div>
      )}
    </section>
  );
}

export function RefreshPrompts({ suggestions, onClose, refreshOverview }: { suggestions: readonly RefreshSuggestion[]; onClose: (key: string) => void; refreshOverview: () => Promise<void> }) {
  if (suggestions.length === 0) return null;
  return (
    <div className="refresh-prompts">
      {suggestions.map((s) => (
        <Prompt key={s.key} suggestion={s} onClose={onClose} refreshOverview={refreshOverview} />
      ))}
    </div>
  );
}
