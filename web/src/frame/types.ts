// What the frame hands to every page.
import type { Presentation } from '../connections/status';
import type { NavigationTarget, PageId } from './pages';

export interface Overview {
  schema_version?: number;
  revision?: string;
  topology?: string;
  drift?: boolean;
  warnings?: string[];
  status?: { gateway?: string; runtime_state?: string; lan_ip?: string; [key: string]: unknown };
  status_error?: string;
  presentation?: Presentation | null;
  recovery?: { stage?: string; required?: boolean; [key: string]: unknown };
  sleep_prevention?: { enabled?: boolean; active?: boolean; error?: string };
  ui_preferences?: { language?: string };
  [key: string]: unknown;
}

export type NotificationTone = 'success' | 'error';
export type Notify = (tone: NotificationTone, title: string, message?: string, topic?: string) => void;
// The topic of the notices about starting, stopping and cleaning up the gateway.
export const gatewayTopic = 'gateway-lifecycle';

export type RefreshScope = 'gateway_local' | 'policy_group' | 'device';
export interface RefreshSuggestion {
  key: string;
  scope: RefreshScope;
  group?: string;
  deviceID?: string;
  subject: string;
  selection?: string;
}

export type ConnectionState = 'connecting' | 'connected' | 'unreachable';

export interface PageProps {
  overview: Overview | null;
  // How the frame's last read of the overview went; absent in views outside the frame.
  connection?: ConnectionState;
  refresh: () => Promise<void>;
  notify: Notify;
  navigate: (page: PageId, target?: NavigationTarget) => boolean;
  suggestRefresh: (suggestion: RefreshSuggestion) => void;
  setDevicesDirty: (dirty: boolean) => void;
  setCustomDNSDirty: (dirty: boolean) => void;
}
