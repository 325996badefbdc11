// Device traffic shared by the pages while the gateway runs: the last sample and a short history
// for the charts (one minute, at most 30 points).
import { createContext, useContext, useEffect, useRef, useState, type ReactNode } from 'react';
import { pollWhileActive } from '../activity';
import { api } from '../release/api';

export interface TrafficPoint {
  sampled_at: number;
  upload: number;
  download: number;
  devices: Record<string, { upload: number; download: number }>;
}

export interface DeviceTraffic {
  reply: Record<string, unknown> | null;
  error: string;
  history: TrafficPoint[];
}

const empty: DeviceTraffic = { reply: null, error: '', history: [] };
const DeviceTrafficContext = createContext<DeviceTraffic>(empty);
export const useDeviceTraffic = () => useContext(DeviceTrafficContext);

const historyAge = 60000;
const historyLimit = 30;

interface Rates {
  upload_rate?: number;
  download_rate?: number;
}
interface TrafficReply {
  sampled_at?: string;
  gateway_rates?: { upload?: number; download?: number };
  totals?: Rates;
  devices?: Array<Rates & { mac?: string; ip?: string }>;
  gateway_local?: Rates;
}

export function trafficPoint(reply: TrafficReply, fallbackTime: number): TrafficPoint {
  const upload = reply.gateway_rates ? reply.gateway_rates.upload ?? 0 : reply.totals?.upload_rate ?? 0;
  const download = reply.gateway_rates ? reply.gateway_rates.download ?? 0 : reply.totals?.download_rate ?? 0;
  const devices: TrafficPoint['devices'] = {};
  for (const d of reply.devices ?? []) {
    devices[`${(d.mac ?? '').trim().toLowerCase()}-${(d.ip ?? '').trim()}`] = { upload: d.upload_rate ?? 0, download: d.download_rate ?? 0 };
  }
  if (reply.gateway_local) devices['gateway-local'] = { upload: reply.gateway_local.upload_rate ?? 0, download: reply.gateway_local.download_rate ?? 0 };
  const sampled = reply.sampled_at ? Date.parse(reply.sampled_at) : Number.NaN;
  return { sampled_at: Number.isFinite(sampled) ? sampled : fallbackTime, upload, download, devices };
}

export function DeviceTrafficProvider({ active, children }: { active: boolean; children: ReactNode }) {
  const [state, setState] = useState<DeviceTraffic>(empty);
  const newest = useRef(0);
  useEffect(() => {
    if (!active) {
      newest.current = 0;
      setState(empty);
      return;
    }
    return pollWhileActive(async () => {
      try {
        const reply = (await api.deviceTraffic()) as TrafficReply;
        const point = trafficPoint(reply, Date.now());
        if (point.sampled_at < newest.current) return;
        newest.current = point.sampled_at;
        setState((s) => ({
          reply: reply as Record<string, unknown>,
          error: '',
          history: [...s.history, point].filter((p) => point.sampled_at - p.sampled_at <= historyAge).slice(-historyLimit),
        }));
      } catch (error) {
        setState((s) => ({ ...s, error: error instanceof Error ? error.message : String(error) }));
      }
    }, 2000);
  }, [active]);
  return <DeviceTrafficContext.Provider value={state}>{children}</DeviceTrafficContext.Provider>;
}
