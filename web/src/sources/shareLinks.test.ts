import { beforeEach, describe, expect, it } from 'vitest';
import { applyLanguage, resetLanguageStateForTest } from '../i18n';
import { disablesTLSVerification, parseShareLink, parseShareLinks, shareLinkErrorText, type ShareLinkErrorKind } from './shareLinks';

const b64 = (text: string) => Buffer.from(text, 'utf8').toString('base64');
const b64url = (text: string) => b64(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

beforeEach(() => {
  resetLanguageStateForTest();
  applyLanguage('zh-Hans');
});

describe('share links that parse', () => {
  const cases: Array<[string, string, Record<string, unknown>]> = [
    [
      'ss with base64 user information and a percent-encoded name',
      `ss://${b64url('aes-256-gcm:p@ss/w+rd')}@198.51.100.7:8388#Tokyo%201`,
      { name: 'Tokyo 1', type: 'ss', server: '198.51.100.7', port: 8388, cipher: 'aes-256-gcm', password: 'p@ss/w+rd', udp: true },
    ],
    [
      'ss 2022 with percent-encoded plain user information',
      'ss://2022-blake3-aes-128-gcm%3AYctPZ6U%2BeF8HMeb2RjcAMA%3D%3D@example.com:443',
      { name: 'SS example.com:443', cipher: '2022-blake3-aes-128-gcm', password: 'YctPZ6U+eF8HMeb2RjcAMA==', server: 'example.com', port: 443 },
    ],
    [
      'ss in the legacy form, wholly base64 with padding',
      `ss://${b64('chacha20-ietf-poly1305:pw@203.0.113.5:8000')}#Legacy`,
      { name: 'Legacy', cipher: 'chacha20-ietf-poly1305', password: 'pw', server: '203.0.113.5', port: 8000 },
    ],
    [
      'ss with the obfs plugin under its old name',
      `ss://${b64url('aes-128-gcm:k')}@198.51.100.8:8388/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dcdn.example.com#obfs`,
      { plugin: 'obfs', 'plugin-opts': { obfs: 'http', 'obfs-host': 'cdn.example.com' } },
    ],
    [
      'ss with a plugin flag that has no value',
      `ss://${b64url('aes-128-gcm:k')}@198.51.100.8:443?plugin=v2ray-plugin%3Btls%3Bhost%3Dcdn.example.com`,
      { plugin: 'v2ray-plugin', 'plugin-opts': { tls: true, host: 'cdn.example.com' } },
    ],
    [
      'vmess over TLS websocket',
      `vmess://${b64(JSON.stringify({ v: '2', ps: 'HK 01', add: 'hk.example.com', port: '443', id: '0b1f4e52-4c5c-4a3a-9d8e-1b2c3d4e5f60', aid: '0', scy: 'aes-128-gcm', net: 'ws', host: 'cdn.example.com', path: '/ray', tls: 'tls', sni: 'hk.example.com', fp: 'chrome' }))}`,
      {
        name: 'HK 01', type: 'vmess', server: 'hk.example.com', port: 443, uuid: '0b1f4e52-4c5c-4a3a-9d8e-1b2c3d4e5f60', alterId: 0,
        cipher: 'aes-128-gcm', udp: true, tls: true, servername: 'hk.example.com', 'client-fingerprint': 'chrome', network: 'ws',
        'ws-opts': { path: '/ray', headers: { Host: 'cdn.example.com' } },
      },
    ],
    [
      'vmess without "aid", name or TLS, over gRPC with a numeric port',
      `vmess://${b64(JSON.stringify({ add: '198.51.100.30', port: 8443, id: 'u-1', net: 'grpc', path: 'svc', tls: 'none' }))}`,
      { name: 'VMess 198.51.100.30:8443', alterId: 0, cipher: 'auto', network: 'grpc', 'grpc-opts': { 'grpc-service-name': 'svc' } },
    ],
    [
      'vmess with an alterId and plain TCP',
      `vmess://${b64(JSON.stringify({ add: 'v.example.com', port: '10086', id: 'u-2', aid: 64, net: 'tcp', tls: '' }))}`,
      { alterId: 64, port: 10086 },
    ],
    [
      'vless with reality and vision flow',
      'vless://3c9f8e2a-1111-4222-8333-444455556666@203.0.113.9:443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.example.com&fp=chrome&pbk=Qm9vbS1wdWJsaWMta2V5&sid=ab12&type=tcp#Reality%20JP',
      {
        name: 'Reality JP', type: 'vless', server: '203.0.113.9', port: 443, uuid: '3c9f8e2a-1111-4222-8333-444455556666', udp: true,
        flow: 'xtls-rprx-vision', tls: true, servername: 'www.example.com', 'client-fingerprint': 'chrome',
        'reality-opts': { 'public-key': 'Qm9vbS1wdWJsaWMta2V5', 'short-id': 'ab12' },
      },
    ],
    [
      'vless over websocket to an IPv6 server',
      'vless://u-3@[2001:db8::1]:8443?security=tls&type=ws&path=%2Fws%3Fed%3D2048&host=cdn.example.com&allowInsecure=1',
      { name: 'VLESS 2001:db8::1:8443', server: '2001:db8::1', network: 'ws', 'ws-opts': { path: '/ws?ed=2048', headers: { Host: 'cdn.example.com' } }, 'skip-cert-verify': true },
    ],
    [
      'vless over h2 and over http transport',
      'vless://u-4@h.example.com:443?security=tls&type=h2&path=%2Fh2&host=h.example.com',
      { network: 'h2', 'h2-opts': { path: '/h2', host: ['h.example.com'] } },
    ],
    [
      'vless over xhttp',
      'vless://u-5@x.example.com:443?security=tls&type=xhttp&path=%2Fx',
      { network: 'xhttp', 'xhttp-opts': { path: '/x' } },
    ],
    [
      'trojan over gRPC: the password is percent-decoded and the server name goes to "sni"',
      'trojan://p%40ss@trojan.example.com:443?peer=front.example.com&type=grpc&serviceName=gun#TJ',
      { name: 'TJ', type: 'trojan', password: 'p@ss', sni: 'front.example.com', udp: true, network: 'grpc', 'grpc-opts': { 'grpc-service-name': 'gun' } },
    ],
    [
      'hy2 with obfs and an insecure flag',
      'hy2://secret@hy.example.com:8443?sni=hy.example.com&insecure=1&obfs=salamander&obfs-password=ob&up=50&down=200#HY',
      { name: 'HY', type: 'hysteria2', password: 'secret', sni: 'hy.example.com', 'skip-cert-verify': true, obfs: 'salamander', 'obfs-password': 'ob', up: '50', down: '200' },
    ],
    [
      'hysteria2 with the older parameter names',
      'hysteria2://auth@198.51.100.20:443/?peer=x.example.com&obfsParam=zz',
      { name: 'Hysteria2 198.51.100.20:443', sni: 'x.example.com', 'obfs-password': 'zz' },
    ],
    [
      'http with user and a percent-encoded password',
      'http://user:p%3Aw@proxy.example.com:3128',
      { name: 'HTTP proxy.example.com:3128', type: 'http', username: 'user', password: 'p:w' },
    ],
    ['https', 'HTTPS://proxy.example.com:443#Office', { name: 'Office', type: 'http', tls: true }],
    ['socks', 'socks://alice:secret@192.0.2.10:1080#LAN', { name: 'LAN', type: 'socks5', udp: true, username: 'alice', password: 'secret' }],
    ['socks5 without credentials', 'socks5://192.0.2.11:1080', { name: 'SOCKS5 192.0.2.11:1080', type: 'socks5' }],
  ];

  it.each(cases)('%s', (_, link, expected) => {
    expect(parseShareLink(link)).toMatchObject(expected);
  });

  it('sets no TLS switch on trojan and no transport for tcp', () => {
    const trojan = parseShareLink('trojan://pw@t.example.com:443?security=tls&type=tcp');
    expect(trojan).not.toHaveProperty('tls');
    expect(trojan).not.toHaveProperty('network');
    expect(trojan).not.toHaveProperty('servername');
  });

  it('keeps text that is not valid percent-encoding as it is', () => {
    expect(parseShareLink('socks5://192.0.2.11:1080#100%25%zz')).toMatchObject({ name: '100%25%zz' });
  });

  it('keeps what a link carries as plain text, however it looks', () => {
    const name = '<img src=x onerror=alert(1)>';
    const raw = `{"ps": ${JSON.stringify(name)}, "add": "a.example.com", "port": 1, "id": "u", "__proto__": {"polluted": true}}`;
    const proxy = parseShareLink(`vmess://${b64(raw)}`);
    expect(proxy.name).toBe(name);
    expect(({} as Record<string, unknown>).polluted).toBeUndefined();
  });
});

describe('share links that are refused', () => {
  const cases: Array<[string, string, ShareLinkErrorKind, string]> = [
    ['an unknown scheme', 'wireguard://key@wg.example.com:51820', 'unsupported', '第 1 行：不支持 wireguard 分享链接。'],
    ['text without a scheme', 'hello there', 'unsupported', '第 1 行：不支持 未知协议 分享链接。'],
    ['no host', 'vless://u@:443', 'missing_server', '第 1 行：分享链接缺少服务器。'],
    ['no port', 'vless://u@v.example.com', 'missing_port', '第 1 行：分享链接缺少有效端口。'],
    ['port 0', 'http://proxy.example.com:0', 'missing_port', '第 1 行：分享链接缺少有效端口。'],
    ['port above 65535', 'socks5://192.0.2.1:65536', 'missing_port', '第 1 行：分享链接缺少有效端口。'],
    ['a port with letters', 'trojan://pw@t.example.com:44a', 'missing_port', '第 1 行：分享链接缺少有效端口。'],
    ['ss with a cipher and a colon but no password', `ss://${b64url('aes-128-gcm:')}@198.51.100.7:8388`, 'missing_credentials', '第 1 行：分享链接缺少凭据。'],
    ['ss without a cipher', 'ss://%3Apw@198.51.100.7:8388', 'missing_credentials', '第 1 行：分享链接缺少凭据。'],
    ['vless without a uuid', 'vless://@v.example.com:443', 'missing_credentials', '第 1 行：分享链接缺少凭据。'],
    ['trojan without a password', 'trojan://t.example.com:443', 'missing_credentials', '第 1 行：分享链接缺少凭据。'],
    ['hysteria2 without a password', 'hy2://hy.example.com:443', 'missing_credentials', '第 1 行：分享链接缺少凭据。'],
    ['vmess without an id', `vmess://${b64(JSON.stringify({ add: 'a.example.com', port: '443' }))}`, 'missing_credentials', '第 1 行：分享链接缺少凭据。'],
    ['vmess without a server', `vmess://${b64(JSON.stringify({ port: '443', id: 'u' }))}`, 'missing_server', '第 1 行：分享链接缺少服务器。'],
    ['vmess that is not base64', 'vmess://not*base64!', 'invalid', '第 1 行：分享链接格式无效。'],
    ['vmess whose base64 is not JSON', `vmess://${b64('add=a.example.com')}`, 'invalid', '第 1 行：分享链接格式无效。'],
    ['vmess whose JSON is a list', `vmess://${b64('[1,2]')}`, 'invalid', '第 1 行：分享链接格式无效。'],
    ['vmess whose bytes are not UTF-8', `vmess://${Buffer.from([0x7b, 0xff, 0xfe, 0x7d]).toString('base64')}`, 'invalid', '第 1 行：分享链接格式无效。'],
    ['ss whose legacy base64 has no address', `ss://${b64('aes-128-gcm:pw')}`, 'invalid', '第 1 行：分享链接格式无效。'],
    ['an IPv6 host without its closing bracket', 'vless://u@[2001:db8::1:443', 'invalid', '第 1 行：分享链接格式无效。'],
    ['a host with a space', 'http://bad host:80', 'invalid', '第 1 行：分享链接格式无效。'],
  ];

  it.each(cases)('%s', (_, link, kind, text) => {
    const { proxies, errors } = parseShareLinks(link);
    expect(proxies).toEqual([]);
    expect(errors).toHaveLength(1);
    expect(errors[0].kind).toBe(kind);
    expect(shareLinkErrorText(errors[0])).toBe(text);
  });

  it('numbers errors by the line they are on, blank lines included, and parses the rest', () => {
    const { proxies, errors } = parseShareLinks('socks5://192.0.2.1:1080\n\n  \nvless://u@v.example.com\r\nhttp://p.example.com:8080\nftp://x');
    expect(proxies.map((p) => p.type)).toEqual(['socks5', 'http']);
    expect(errors.map((e) => [e.line, e.kind])).toEqual([
      [4, 'missing_port'],
      [6, 'unsupported'],
    ]);
  });

  it('reads the errors in English too', async () => {
    resetLanguageStateForTest(async () => (await import('../i18n.en')).englishMessages);
    const { loadLanguageTable } = await import('../i18n');
    await loadLanguageTable('en');
    applyLanguage('en');
    const [unknown, port] = parseShareLinks('hello\nvless://u@v.example.com').errors;
    expect(shareLinkErrorText(unknown)).toBe('Line 1: unsupported share link (unknown protocol).');
    expect(shareLinkErrorText(port)).toBe('Line 2: the share link has no valid port.');
  });
});

describe('TLS verification switched off', () => {
  it.each([
    [{ 'skip-cert-verify': true }, true],
    [{ 'skip-cert-verify': 'TRUE' }, true],
    [{ 'skip-cert-verify': false }, false],
    [{}, false],
  ])('%j -> %s', (proxy, expected) => {
    expect(disablesTLSVerification(proxy)).toBe(expected);
  });

  it('is marked on every kind of link that can carry it', () => {
    for (const link of [
      'vless://u@v.example.com:443?security=tls&allowInsecure=true',
      'trojan://pw@t.example.com:443?allowInsecure=1',
      'hy2://pw@h.example.com:443?insecure=yes',
      'hysteria2://pw@h.example.com:443?allowInsecure=1',
    ]) {
      expect(disablesTLSVerification(parseShareLink(link)), link).toBe(true);
    }
    expect(disablesTLSVerification(parseShareLink('vless://u@v.example.com:443?security=tls&allowInsecure=0'))).toBe(false);
  });
});
