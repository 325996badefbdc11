// Where a stored custom DNS document stands against the gateway (`gateway`: the status's gateway
// word): one rule for the network page's summary card and the custom DNS editor's pill. Only a
// stopped gateway with the document off has nothing waiting; a degraded or unknown gateway takes the
// document at its next start. Gives the Chinese source text.
export interface CustomDNSStanding {
  desired?: boolean;
  applied?: boolean;
  document?: { enabled?: boolean };
}

export function customDNSState(record: CustomDNSStanding, gateway: string): string {
  if (!record.desired) return '未应用修改';
  if (record.applied) return '已应用';
  if (gateway === 'stopped' && !record.document?.enabled) return '已禁用';
  return gateway === 'running' ? '待重载' : '已保存，待启动';
}
