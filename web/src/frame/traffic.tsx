// Device traffic shared by the pages: while the gateway runs the last sample and a short history for
// the charts (one minute, at most 30 points); while it is stopped an occasional reading without
// history, so the device list still shows the leases and registered devices instead of waiting.
import { createContext, useContext, useEffect, useRef, useState, type ReactNode } from 'react';
import { pollWhileActive } from '../activity';
import { arrivedEarlyRead, forgetEarlyRead } from '../earlyReads';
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
const liveInterval = 2000;
const idleInterval = 10000;

// "live" while the gateway runs or is degraded, "idle" while it is known to be stopped, "off" when
// the service cannot be read (a stale sample would show traffic that no longer flows).
export type TrafficMode = 'live' | 'idle' | 'off';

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

const trafficURL = '/api/v1/device-traffic';

// A reading as the context keeps it, `history` the points so far.
function withReading(reply: TrafficReply, history: TrafficPoint[], live: boolean): DeviceTraffic {
  const point = trafficPoint(reply, Date.now());
  return {
    reply: reply as Record<string, unknown>,
    error: '',
    history: live ? [...history, point].filter((p) => point.sampled_at - p.sampled_at <= historyAge).slice(-historyLimit) : [],
  };
}

export function DeviceTrafficProvider({ mode, children }: { mode: TrafficMode; children: ReactNode }) {
  // A reading the page's entry made already is the first frame's.
  const [state, setState] = useState<DeviceTraffic>(() => {
    const arrived = mode === 'off' ? undefined : (arrivedEarlyRead(trafficURL) as TrafficReply | undefined);
    return arrived ? withReading(arrived, [], mode === 'live') : empty;
  });
  const newest = useRef(0);
  const first = useRef(state !== empty);
  useEffect(() => {
    const readAlready = first.current;
    first.current = false;
    if (readAlready) {
      forgetEarlyRead(trafficURL);
      // Later readings older than this one are ignored like any other.
      if (state.reply) newest.current = trafficPoint(state.reply as TrafficReply, 0).sampled_at;
    } else {
      newest.current = 0;
      setState(empty);
    }
    if (mode === 'off') return;
    const live = mode === 'live';
    return pollWhileActive(async () => {
      try {
        const reply = (await api.deviceTraffic()) as TrafficReply;
        const point = trafficPoint(reply, Date.now());
        if (point.sampled_at < newest.current) return;
        newest.current = point.sampled_at;
        setState((s) => withReading(reply, s.history, live));
      } catch (error) {
        setState((s) => ({ ...s, error: error instanceof Error ? error.message : String(error) }));
      }
    }, live ? liveInterval : idleInterval, !readAlready);
    // The first state only tells whether the first frame took a reading.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [mode]);
  return <DeviceTrafficContext.Provider value={state}>{children}</DeviceTrafficContext.Provider>;
}
