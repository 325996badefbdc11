// The global progress card: the newest running operation (or the newest at all) with its phase,
// elapsed time and the hints that keep the user from submitting the same action twice.
import { useEffect, useState, useSyncExternalStore } from 'react';
import { phaseLabel } from '../connections/status';
import { translate } from '../i18n';
import {
  dismissOperation,
  operationsSnapshot,
  operationWaitLimit,
  resyncOperations,
  setOperationConnection,
  subscribeOperations,
  waitForOperation,
  type TrackedOperation,
} from '../release/operations';

const kindLabels: Record<string, string> = {
  start: '启动网关',
  stop: '停止网关',
  reload: '重载网关',
  'restart-mihomo': '重启 Mihomo',
  'save-device-policy': '保存设备配置',
  'apply-profile': '应用代理与规则源',
  'apply-tailscale': '应用 Tailscale 配置',
  'dhcp-probe': '检查路由器 DHCP 是否已关闭',
  'router-dhcp-restored': '检查路由器 DHCP 是否已恢复',
};

const noticeTexts: Record<string, string> = {
  tailscale_warmup_started: 'Tailscale 预热已发起，连接可能尚未就绪；可直接选择出口，首次访问可能需重试。',
  tailscale_warmup_unavailable: '未能发起 Tailscale 预热，但不影响网关操作完成；选择出口后仍由内核按需连接。',
};

const successHideAfter = 6000;
const time = (text?: string) => (text ? Date.parse(text) : Number.NaN);

export function kindLabel(kind: string): string {
  return translate(Object.hasOwn(kindLabels, kind) ? kindLabels[kind] : '网关操作');
}

export function isUncertain(op: TrackedOperation, now: number): boolean {
  if (op.state !== 'running') return false;
  const since = time(op.updated_at) || time(op.created_at);
  return op.connection !== 'connected' || now - since >= operationWaitLimit;
}

// Which operation the card shows, or null when it is hidden.
export function cardOperation(list: readonly TrackedOperation[], now: number): TrackedOperation | null {
  const ordered = [...list].sort((a, b) => (time(b.created_at) || 0) - (time(a.created_at) || 0));
  const shown = ordered.find((op) => op.state === 'running' && !op.dismissed) ?? ordered[0];
  if (!shown || shown.dismissed) return null;
  if (shown.state === 'succeeded' && now - (time(shown.updated_at) || now) > successHideAfter) return null;
  return shown;
}

export function ProgressCard({ onOpenDiagnostics }: { onOpenDiagnostics: () => void }) {
  const list = useSyncExternalStore(subscribeOperations, operationsSnapshot, operationsSnapshot);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => resyncOperations(), []);
  const op = cardOperation(list, now);
  const ticking = op?.state === 'running' || op?.state === 'succeeded';
  useEffect(() => {
    setNow(Date.now());
    if (!ticking) return;
    const timer = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(timer);
  }, [ticking, op?.id, op?.state]);
  if (!op) return null;

  const uncertain = isUncertain(op, now);
  const stateWord = uncertain ? '结果尚未确认' : op.state === 'running' ? '进行中' : op.state === 'succeeded' ? '已完成' : '未完成';
  const end = op.state === 'running' ? now : time(op.updated_at) || now;
  const seconds = Math.max(0, Math.floor((end - (time(op.created_at) || end)) / 1000));
  const othersRunning = list.filter((o) => o.state === 'running' && o.id !== op.id).length;
  const runningFor = now - (time(op.phase_started_at) || time(op.created_at) || now);

  let body: string;
  if (op.state === 'running') body = phaseLabel(op.phase);
  else if (op.state === 'succeeded') {
    body = op.kind === 'dhcp-probe' ? '本次探测未收到 DHCP OFFER，可以继续启动 Nimbrel。'
      : op.kind === 'router-dhcp-restored' ? '已收到 DHCP OFFER，可以继续恢复 Mac 自动 DHCP。' : '后台操作已完成';
    body = translate(body);
  } else body = translate('最后执行阶段：{{phase}}', { phase: phaseLabel(op.phase) });

  const hint = uncertain
    ? '暂时无法确认执行结果。这里只查询原操作，不会重新启动或重载网关，请勿重复提交。'
    : op.state === 'running'
      ? runningFor >= 10000 ? '仍在执行当前阶段，无需重复点击。可切换页面，进度会继续保留。' : '正在处理，请稍候。进度来自后台实际执行阶段。'
      : '';

  const recheck = () => {
    setOperationConnection(op.id, 'reconnecting');
    waitForOperation(op.id).catch(() => undefined);
  };

  return (
    <section className={`progress-card state-${uncertain ? 'uncertain' : op.state}`} aria-live="polite" aria-label={kindLabel(op.kind)}>
      <header>
        <strong>{kindLabel(op.kind)}</strong>
        <span className="progress-state">{translate(stateWord)}</span>
        {op.state !== 'running' && (
          <button type="button" className="icon-button" aria-label={translate('关闭')} onClick={() => dismissOperation(op.id)}>
            ×
          </button>
        )}
      </header>
      <p className="progress-body">{body}</p>
      {op.state === 'running' && <div className="progress-bar" role="progressbar" aria-label={body}><span /></div>}
      <p className="progress-meta">
        {translate('已用时 {{seconds}} 秒', { seconds })}
        {othersRunning > 0 && <> · {translate('另有 {{count}} 个操作进行中', { count: othersRunning })}</>}
      </p>
      {hint && <p className="progress-hint">{translate(hint)}</p>}
      {op.error && <p className="progress-error">{op.error}</p>}
      {(op.notices ?? []).filter((n) => Object.hasOwn(noticeTexts, n)).map((n) => (
        <p key={n} className="progress-hint">{translate(noticeTexts[n])}</p>
      ))}
      {(uncertain || op.state === 'failed') && (
        <div className="progress-actions">
          {uncertain && (
            <>
              <button type="button" className="nb-button primary" onClick={recheck}>{translate('重新查询状态')}</button>
              <button type="button" className="nb-button" onClick={() => dismissOperation(op.id)}>{translate('收起提示')}</button>
            </>
          )}
          <button type="button" className="nb-button" onClick={onOpenDiagnostics}>{translate('查看诊断')}</button>
        </div>
      )}
    </section>
  );
}
