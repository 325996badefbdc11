// What the diagnostics page says about the background doctor run and the recorded operations.
import { formattingLocale, translate } from '../i18n';

export interface DoctorStatus {
  state?: string;
  revision?: string;
  current?: boolean;
  checks?: Array<{ name: string; ok: boolean; message?: string }> | null;
  healthy?: boolean;
  error?: string;
  started_at?: string;
  completed_at?: string;
}

export function doctorSubtitle(status: DoctorStatus | null): string {
  if (!status) return translate('正在读取最近一次结果');
  switch (status.state) {
    case 'idle': return translate('完整检查仅在你显式运行时执行，最长可能需要 90 秒');
    case 'running': return translate('正在后台执行完整检查，不阻塞总览与菜单栏刷新');
    default:
  }
  if (status.current === false) return translate('配置已变化；以下是旧版本结果，请重新运行');
  if (status.state === 'failed') return translate('后台任务没有完成');
  if (status.healthy) return translate('当前配置的基础检查通过');
  return translate('当前配置存在需要处理的问题');
}

export const doctorButton = (status: DoctorStatus | null) =>
  status?.state === 'running' ? translate('后台检查中…') : !status || status.state === 'idle' ? translate('运行 Doctor') : translate('重新运行 Doctor');

export interface OperationRecord {
  id: string;
  kind?: string;
  state?: string;
  updated_at?: string;
  error?: string;
}

// The record's time in the reader's clock and language rather than as stored (UTC, nanoseconds);
// a time that does not read stays as written.
export function operationTime(at: string | undefined): string {
  const ms = at ? Date.parse(at) : Number.NaN;
  if (!Number.isFinite(ms)) return at ?? '';
  return new Date(ms).toLocaleString(formattingLocale(), {
    year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false,
  });
}

export function operationLines(operations: OperationRecord[] | null | undefined): Array<{ title: string; detail: string }> {
  return (operations ?? []).map((op) => ({
    title: `${op.kind ?? ''} · ${op.state ?? ''}`,
    detail: [op.id, operationTime(op.updated_at), op.error].filter(Boolean).join(' · '),
  }));
}

export const recoveryLine = (diagnosticsStage: string | undefined, overviewStage: string | undefined) =>
  `Recovery: ${diagnosticsStage || overviewStage || 'idle'}`;
