import { expect, it } from 'vitest';
import { trafficPoint } from './traffic';

it.each([
  [
    'gateway rates win over the totals, rows keyed by MAC and address',
    {
      sampled_at: '2026-03-01T10:00:02Z',
      gateway_rates: { upload: 10, download: 20 },
      totals: { upload_rate: 1, download_rate: 2 },
      devices: [{ mac: ' AA:BB:CC:00:00:01 ', ip: ' 192.168.50.20 ', upload_rate: 3, download_rate: 4 }, { mac: '', ip: '192.168.50.30' }],
      gateway_local: { upload_rate: 5, download_rate: 6 },
    },
    {
      sampled_at: Date.parse('2026-03-01T10:00:02Z'),
      upload: 10,
      download: 20,
      devices: {
        'aa:bb:cc:00:00:01-192.168.50.20': { upload: 3, download: 4 },
        '-192.168.50.30': { upload: 0, download: 0 },
        'gateway-local': { upload: 5, download: 6 },
      },
    },
  ],
  [
    'without gateway rates the totals count; an unreadable time is the reading time',
    { sampled_at: 'soon', totals: { upload_rate: 1, download_rate: 2 } },
    { sampled_at: 42, upload: 1, download: 2, devices: {} },
  ],
])('%s', (_name, reply, point) => {
  expect(trafficPoint(reply, 42)).toEqual(point);
});
