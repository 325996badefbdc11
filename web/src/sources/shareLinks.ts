// Share links pasted by the user become proxy entries of the global overlay. The text comes from
// anywhere (chat messages, web pages), so it is only ever split, percent-decoded, base64-decoded and
// read with JSON.parse: nothing in it is run, and whatever cannot be read is refused line by line
// with a reason instead of being guessed at.
import { translate } from '../i18n';

export type ShareLinkErrorKind = 'unsupported' | 'missing_server' | 'missing_port' | 'missing_credentials' | 'invalid';

export interface ShareLinkError {
  line: number;
  kind: ShareLinkErrorKind;
  scheme: string;
}

export type Proxy = Record<string, unknown>;

export interface ShareLinkResult {
  proxies: Proxy[];
  errors: ShareLinkError[];
}

class LinkError extends Error {
  constructor(readonly kind: ShareLinkErrorKind) {
    super(kind);
  }
}

const fail = (kind: ShareLinkErrorKind): never => {
  throw new LinkError(kind);
};

// Percent-decoding that keeps the raw text when it is not valid ("%zz", a lone "%E4").
export function percentDecode(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

// Standard or URL alphabet, padding optional, line breaks ignored; the bytes must be UTF-8.
export function decodeBase64(text: string): string {
  const compact = text.replace(/\s+/g, '').replace(/-/g, '+').replace(/_/g, '/').replace(/=+$/, '');
  if (compact === '' || !/^[A-Za-z0-9+/]*$/.test(compact) || compact.length % 4 === 1) fail('invalid');
  const padded = compact + '='.repeat((4 - (compact.length % 4)) % 4);
  let binary: string;
  try {
    binary = atob(padded);
  } catch {
    return fail('invalid');
  }
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    return fail('invalid');
  }
}

function splitOnce(text: string, separator: string, last = false): [string, string | undefined] {
  const at = last ? text.lastIndexOf(separator) : text.indexOf(separator);
  return at < 0 ? [text, undefined] : [text.slice(0, at), text.slice(at + separator.length)];
}

// Query values by name, first one wins; "+" stays a plus (passwords and keys carry it literally).
function parseQuery(query: string | undefined): Map<string, string> {
  const values = new Map<string, string>();
  for (const item of (query ?? '').split('&')) {
    if (!item) continue;
    const [key, value] = splitOnce(item, '=');
    const name = percentDecode(key);
    if (!values.has(name)) values.set(name, percentDecode(value ?? ''));
  }
  return values;
}

const pick = (query: Map<string, string>, ...names: string[]) => {
  for (const name of names) {
    const value = query.get(name);
    if (value !== undefined && value !== '') return value;
  }
  return undefined;
};

const truthy = (value: string | undefined) => value !== undefined && ['1', 'true', 'yes'].includes(value.toLowerCase());

export function parsePort(text: string | number | undefined): number | undefined {
  const value = typeof text === 'number' ? String(text) : (text ?? '').trim();
  if (!/^\d{1,5}$/.test(value)) return undefined;
  const port = Number(value);
  return port >= 1 && port <= 65535 ? port : undefined;
}

// "host:port", "[v6]:port" -> parts; the host loses its brackets.
function splitHostPort(text: string): { server: string; port: number } {
  let host: string;
  let portText: string | undefined;
  if (text.startsWith('[')) {
    const close = text.indexOf(']');
    if (close < 0) return fail('invalid');
    host = text.slice(1, close);
    const rest = text.slice(close + 1);
    if (rest !== '' && !rest.startsWith(':')) fail('invalid');
    portText = rest ? rest.slice(1) : undefined;
  } else {
    [host, portText] = splitOnce(text, ':', true);
  }
  if (/[\s/\\@<>"'`]/.test(host)) fail('invalid');
  const server = percentDecode(host);
  if (!server) fail('missing_server');
  const port = parsePort(portText);
  if (port === undefined) fail('missing_port');
  return { server, port: port! };
}

interface LinkParts {
  user?: string;
  password?: string;
  hostPort: string;
  path: string;
  query: Map<string, string>;
  fragment?: string;
}

// scheme://[user[:password]@]host:port[/path][?query][#fragment], cut by hand so that every
// malformed part gets its own reason instead of one "Invalid URL".
function parseLink(rest: string): LinkParts {
  const [beforeFragment, fragment] = splitOnce(rest, '#');
  const [beforeQuery, query] = splitOnce(beforeFragment, '?');
  const [authority, path] = splitOnce(beforeQuery, '/');
  const [userInfo, hostPort] = authority.includes('@') ? splitOnce(authority, '@', true) : [undefined, authority];
  let user: string | undefined;
  let password: string | undefined;
  if (userInfo !== undefined) {
    const [u, p] = splitOnce(userInfo, ':');
    user = percentDecode(u);
    password = p === undefined ? undefined : percentDecode(p);
  }
  return { user, password, hostPort: hostPort ?? '', path: path === undefined ? '' : `/${path}`, query: parseQuery(query), fragment };
}

const nameOf = (fragment: string | undefined, word: string, server: string, port: number) => {
  const decoded = fragment === undefined ? '' : percentDecode(fragment).trim();
  return decoded || `${word} ${server}:${port}`;
};

interface Transport {
  network?: string;
  path?: string;
  host?: string;
  serviceName?: string;
}

function transportOptions(proxy: Proxy, { network, path, host, serviceName }: Transport) {
  if (!network || network === 'tcp') return;
  proxy.network = network;
  const withValues = (entries: Array<[string, unknown]>) => Object.fromEntries(entries.filter(([, v]) => v !== undefined));
  switch (network) {
    case 'ws':
      proxy['ws-opts'] = withValues([['path', path], ['headers', host ? { Host: host } : undefined]]);
      break;
    case 'grpc':
      proxy['grpc-opts'] = withValues([['grpc-service-name', serviceName]]);
      break;
    case 'h2':
      proxy['h2-opts'] = withValues([['path', path], ['host', host ? [host] : undefined]]);
      break;
    case 'http':
      proxy['http-opts'] = withValues([['path', path ? [path] : undefined], ['headers', host ? { Host: [host] } : undefined]]);
      break;
    case 'xhttp':
      proxy['xhttp-opts'] = withValues([['path', path]]);
      break;
  }
}

// TLS, transport and reality options that vless and trojan links share. The server-name key is
// the proxy type's own: trojan proxies of the core read "sni", vless and vmess "servername".
function commonOptions(proxy: Proxy, query: Map<string, string>, serverNameKey: 'servername' | 'sni') {
  const security = (query.get('security') ?? '').toLowerCase();
  if (security === 'tls' || security === 'reality') proxy.tls = true;
  const serverName = pick(query, 'sni', 'servername', 'peer');
  if (serverName !== undefined) proxy[serverNameKey] = serverName;
  if (truthy(query.get('allowInsecure')) || truthy(query.get('insecure'))) proxy['skip-cert-verify'] = true;
  const fingerprint = pick(query, 'fp', 'fingerprint');
  if (fingerprint !== undefined) proxy['client-fingerprint'] = fingerprint;
  if (security === 'reality') {
    const reality: Record<string, string> = {};
    const key = pick(query, 'pbk', 'public-key');
    const shortID = pick(query, 'sid', 'short-id');
    if (key !== undefined) reality['public-key'] = key;
    if (shortID !== undefined) reality['short-id'] = shortID;
    proxy['reality-opts'] = reality;
  }
  transportOptions(proxy, {
    network: query.get('type')?.toLowerCase(),
    path: pick(query, 'path'),
    host: pick(query, 'host', 'authority'),
    serviceName: pick(query, 'serviceName', 'service-name'),
  });
}

function parseSS(rest: string): Proxy {
  const [beforeFragment, fragment] = splitOnce(rest, '#');
  const [main, query] = splitOnce(beforeFragment, '?');
  let credentials: string;
  let hostPort: string;
  if (main.includes('@')) {
    const [userInfo, address] = splitOnce(main, '@', true);
    const decoded = percentDecode(userInfo);
    credentials = decoded.includes(':') ? decoded : decodeBase64(userInfo);
    hostPort = address!.replace(/\/$/, '');
  } else {
    const decoded = decodeBase64(main.replace(/\/$/, ''));
    const [userInfo, address] = splitOnce(decoded, '@', true);
    if (address === undefined) return fail('invalid');
    credentials = userInfo;
    hostPort = address;
  }
  const { server, port } = splitHostPort(hostPort);
  const [cipher, password] = splitOnce(credentials, ':');
  if (!cipher || !password) fail('missing_credentials');
  const proxy: Proxy = { name: nameOf(fragment, 'SS', server, port), type: 'ss', server, port, cipher, password, udp: true };
  const plugin = parseQuery(query).get('plugin');
  if (plugin) {
    const [kind, ...items] = plugin.split(';');
    proxy.plugin = kind === 'obfs-local' || kind === 'simple-obfs' ? 'obfs' : kind;
    const options: Record<string, string | boolean> = {};
    for (const item of items) {
      if (!item) continue;
      const [key, value] = splitOnce(item, '=');
      options[key] = value === undefined ? true : value;
    }
    if (Object.keys(options).length > 0) proxy['plugin-opts'] = options;
  }
  return proxy;
}

function parseVMess(rest: string): Proxy {
  const text = decodeBase64(splitOnce(rest, '#')[0]);
  let data: unknown;
  try {
    data = JSON.parse(text);
  } catch {
    return fail('invalid');
  }
  if (typeof data !== 'object' || data === null || Array.isArray(data)) return fail('invalid');
  const field = (key: string) => {
    const value = (data as Record<string, unknown>)[key];
    return typeof value === 'string' ? value.trim() : typeof value === 'number' ? String(value) : '';
  };
  const server = field('add').replace(/^\[(.*)\]$/, '$1');
  if (!server) fail('missing_server');
  const port = parsePort(field('port'));
  if (port === undefined) return fail('missing_port');
  const uuid = field('id');
  if (!uuid) fail('missing_credentials');
  const aid = parsePort(field('aid'));
  const proxy: Proxy = {
    name: field('ps') || `VMess ${server}:${port}`,
    type: 'vmess',
    server,
    port,
    uuid,
    alterId: aid ?? 0,
    cipher: field('scy') || 'auto',
    udp: true,
  };
  const tls = field('tls').toLowerCase();
  if (tls !== '' && tls !== 'none') proxy.tls = true;
  if (field('sni')) proxy.servername = field('sni');
  if (field('fp')) proxy['client-fingerprint'] = field('fp');
  transportOptions(proxy, {
    network: field('net').toLowerCase(),
    path: field('path') || undefined,
    host: field('host') || undefined,
    serviceName: field('path') || undefined,
  });
  return proxy;
}

function parseVLESS(rest: string): Proxy {
  const link = parseLink(rest);
  const { server, port } = splitHostPort(link.hostPort);
  if (!link.user) fail('missing_credentials');
  const proxy: Proxy = { name: nameOf(link.fragment, 'VLESS', server, port), type: 'vless', server, port, uuid: link.user, udp: true };
  const flow = pick(link.query, 'flow');
  if (flow !== undefined) proxy.flow = flow;
  commonOptions(proxy, link.query, 'servername');
  return proxy;
}

function parseTrojan(rest: string): Proxy {
  const link = parseLink(rest);
  const { server, port } = splitHostPort(link.hostPort);
  const password = link.password === undefined ? link.user : `${link.user ?? ''}:${link.password}`;
  if (!password) fail('missing_credentials');
  const proxy: Proxy = { name: nameOf(link.fragment, 'Trojan', server, port), type: 'trojan', server, port, password, udp: true };
  commonOptions(proxy, link.query, 'sni');
  delete proxy.tls; // a trojan proxy always speaks TLS; the core has no switch for it
  return proxy;
}

function parseHysteria2(rest: string): Proxy {
  const link = parseLink(rest);
  const { server, port } = splitHostPort(link.hostPort);
  // The link's authentication is the whole user information, "user:pass" included.
  const password = link.user && link.password !== undefined ? `${link.user}:${link.password}` : link.user || link.password;
  if (!password) fail('missing_credentials');
  const proxy: Proxy = { name: nameOf(link.fragment, 'Hysteria2', server, port), type: 'hysteria2', server, port, password };
  const q = link.query;
  const sni = pick(q, 'sni', 'peer');
  if (sni !== undefined) proxy.sni = sni;
  if (truthy(q.get('insecure')) || truthy(q.get('allowInsecure'))) proxy['skip-cert-verify'] = true;
  for (const [key, names] of [
    ['obfs', ['obfs']],
    ['obfs-password', ['obfs-password', 'obfsParam']],
    ['up', ['up']],
    ['down', ['down']],
  ] as const) {
    const value = pick(q, ...names);
    if (value !== undefined) proxy[key] = value;
  }
  return proxy;
}

function parseHTTP(rest: string, secure: boolean): Proxy {
  const link = parseLink(rest);
  const { server, port } = splitHostPort(link.hostPort);
  const proxy: Proxy = { name: nameOf(link.fragment, secure ? 'HTTPS' : 'HTTP', server, port), type: 'http', server, port };
  if (link.user) proxy.username = link.user;
  if (link.password) proxy.password = link.password;
  if (secure) proxy.tls = true;
  return proxy;
}

function parseSOCKS(rest: string): Proxy {
  const link = parseLink(rest);
  const { server, port } = splitHostPort(link.hostPort);
  const proxy: Proxy = { name: nameOf(link.fragment, 'SOCKS5', server, port), type: 'socks5', server, port, udp: true };
  if (link.user) proxy.username = link.user;
  if (link.password) proxy.password = link.password;
  return proxy;
}

const parsers: Record<string, (rest: string) => Proxy> = {
  ss: parseSS,
  vmess: parseVMess,
  vless: parseVLESS,
  trojan: parseTrojan,
  hysteria2: parseHysteria2,
  hy2: parseHysteria2,
  http: (rest) => parseHTTP(rest, false),
  https: (rest) => parseHTTP(rest, true),
  socks: parseSOCKS,
  socks5: parseSOCKS,
};

export function parseShareLink(text: string): Proxy {
  const [scheme, rest] = splitOnce(text.trim(), '://');
  const parse = rest === undefined ? undefined : parsers[scheme.toLowerCase()];
  if (!parse) fail('unsupported');
  return parse!(rest!);
}

export function parseShareLinks(text: string): ShareLinkResult {
  const proxies: Proxy[] = [];
  const errors: ShareLinkError[] = [];
  text.split(/\r?\n/).forEach((raw, index) => {
    const line = raw.trim();
    if (!line) return;
    try {
      proxies.push(parseShareLink(line));
    } catch (error) {
      const cut = line.indexOf('://');
      const scheme = cut > 0 ? line.slice(0, cut).toLowerCase() : '';
      errors.push({ line: index + 1, kind: error instanceof LinkError ? error.kind : 'invalid', scheme });
    }
  });
  return { proxies, errors };
}

export function shareLinkErrorText({ line, kind, scheme }: ShareLinkError): string {
  switch (kind) {
    case 'unsupported':
      return translate('第 {{line}} 行：不支持 {{scheme}} 分享链接。', { line, scheme: scheme || translate('未知协议') });
    case 'missing_server':
      return translate('第 {{line}} 行：分享链接缺少服务器。', { line });
    case 'missing_port':
      return translate('第 {{line}} 行：分享链接缺少有效端口。', { line });
    case 'missing_credentials':
      return translate('第 {{line}} 行：分享链接缺少凭据。', { line });
    default:
      return translate('第 {{line}} 行：分享链接格式无效。', { line });
  }
}

// Options that switch off the check of the server's certificate: the proxy still works, but anyone
// on the path can read and change its traffic, so the editor marks it.
export function disablesTLSVerification(proxy: Proxy): boolean {
  const value = proxy['skip-cert-verify'];
  return value === true || (typeof value === 'string' && truthy(value));
}
