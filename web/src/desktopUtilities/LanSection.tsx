// The settings window's LAN management: turn the password-protected LAN listener on or off, choose
// its address and port, set or reset the password, and show the address as a QR code.
import { useCallback, useEffect, useRef, useState } from 'react';
import { QRCodeSVG } from 'qrcode.react';
import { pollWhileActive } from '../activity';
import { translate } from '../i18n';
import { isValidLanPassword, lanClient, lanErrorText, lanPasswordInputLimit, type LanAccessSettings } from '../select/lan';
import { Select } from '../select/Select';
import { Switch } from '../select/Switch';

interface LanAddress {
  interface: string;
  ipv4: string;
  prefix_len: number;
}
export interface LanRecord extends LanAccessSettings {
  revision: string;
  password_set: boolean;
  state: string;
  url: string;
  error: string;
  recommended_interface: string;
  addresses: LanAddress[];
}

const defaultForm: LanAccessSettings = { enabled: false, interface: '', ipv4: '', prefix_len: 24, port: 61768 };
const addressKey = (a: { interface: string; ipv4: string; prefix_len: number }) => `${a.interface}|${a.ipv4}|${a.prefix_len}`;

function record(reply: Record<string, unknown>): LanRecord {
  const text = (k: string) => (typeof reply[k] === 'string' ? (reply[k] as string) : '');
  const number = (k: string, fallback: number) => (typeof reply[k] === 'number' ? (reply[k] as number) : fallback);
  const addresses = Array.isArray(reply.addresses)
    ? (reply.addresses as unknown[]).filter((a): a is LanAddress => Boolean(a && typeof a === 'object' && typeof (a as LanAddress).ipv4 === 'string'))
    : [];
  return {
    enabled: reply.enabled === true,
    interface: text('interface'),
    ipv4: text('ipv4'),
    prefix_len: number('prefix_len', 0),
    port: number('port', 0),
    revision: text('revision'),
    password_set: reply.password_set === true,
    state: text('state'),
    url: text('url'),
    error: text('error'),
    recommended_interface: text('recommended_interface'),
    addresses,
  };
}

// The form a record fills: its own address, else the recommended interface's, else the first one.
export function formFromRecord(r: LanRecord): LanAccessSettings {
  let address: LanAddress | undefined;
  if (r.ipv4) address = { interface: r.interface, ipv4: r.ipv4, prefix_len: r.prefix_len };
  else address = r.addresses.find((a) => a.interface === r.recommended_interface) ?? r.addresses[0];
  const prefix = r.prefix_len || address?.prefix_len || defaultForm.prefix_len;
  return {
    enabled: r.enabled,
    interface: address?.interface ?? '',
    ipv4: address?.ipv4 ?? '',
    prefix_len: r.ipv4 ? prefix : address?.prefix_len || prefix,
    port: r.port || defaultForm.port,
  };
}

// The password rule of the LAN listener, checked before anything is sent.
export function passwordProblem(password: string, confirm: string): string {
  if (!isValidLanPassword(password)) return lanErrorText('password_invalid');
  if (password !== confirm) return translate('两次输入的密码不一致。');
  return '';
}

function statePill(r: LanRecord | null): { text: string; tone: string } {
  if (r?.state === 'listening') return { text: translate('正在监听'), tone: 'ok' };
  if (r?.state === 'disabled') return { text: translate('已关闭'), tone: 'off' };
  return { text: translate('暂不可用'), tone: 'warn' };
}

export function LanSection({ onCopy }: { onCopy: (text: string) => Promise<void> }) {
  const [current, setCurrent] = useState<LanRecord | null>(null);
  const [form, setForm] = useState<LanAccessSettings>(defaultForm);
  const [revision, setRevision] = useState('');
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [resetting, setResetting] = useState(false);
  const [saving, setSaving] = useState(false);
  const [notice, setNotice] = useState('');
  const [problem, setProblem] = useState('');
  const reads = useRef(0);
  const savingRef = useRef(false);
  const filled = useRef(false);

  const fill = useCallback((r: LanRecord) => {
    setCurrent(r);
    setForm(formFromRecord(r));
    setRevision(r.revision);
    filled.current = true;
  }, []);

  const read = useCallback(async (refill: boolean) => {
    if (savingRef.current) return;
    const number = ++reads.current;
    try {
      const r = record(await lanClient.settings());
      if (number !== reads.current || savingRef.current) return;
      if (refill || !filled.current) fill(r);
      else setCurrent(r);
    } catch (e) {
      if (number === reads.current) setProblem(lanErrorText(e));
    }
  }, [fill]);

  useEffect(() => pollWhileActive(() => read(false), 3000), [read]);

  const options = (current?.addresses ?? []).map((a) => ({ value: addressKey(a), label: `${a.ipv4}/${a.prefix_len} · ${a.interface}` }));
  const chosen = form.ipv4 ? addressKey(form) : '';
  const chosenAvailable = !chosen || options.some((o) => o.value === chosen);
  if (chosen && !chosenAvailable) {
    options.unshift({ value: chosen, label: translate('{{address}}（不可用）', { address: `${form.ipv4}/${form.prefix_len} · ${form.interface}` }) });
  }
  const needsPassword = form.enabled && !current?.password_set;
  const pill = statePill(current);

  const save = async () => {
    setNotice('');
    setProblem('');
    let newPassword: string | undefined;
    if (needsPassword) {
      const why = passwordProblem(password, confirm);
      if (why) {
        setProblem(why);
        return;
      }
      newPassword = password;
    }
    savingRef.current = true;
    setSaving(true);
    try {
      const r = record(await lanClient.save(form, revision, newPassword));
      fill(r);
      setPassword('');
      setConfirm('');
      if (r.enabled && r.state === 'listening') setNotice(translate('局域网管理已开启。'));
      else if (!r.enabled) setNotice(translate('局域网管理已关闭。'));
      else setNotice(translate('设置已保存，请处理下方的监听问题。'));
    } catch (e) {
      setProblem(lanErrorText(e));
    } finally {
      savingRef.current = false;
      setSaving(false);
    }
  };

  const resetPassword = async () => {
    setNotice('');
    const why = passwordProblem(password, confirm);
    if (why) {
      setProblem(why);
      return;
    }
    setProblem('');
    savingRef.current = true;
    setSaving(true);
    try {
      fill(record(await lanClient.resetPassword(password, revision)));
      setPassword('');
      setConfirm('');
      setResetting(false);
      setNotice(translate('管理密码已重设，局域网浏览器需要重新登录。'));
    } catch (e) {
      setProblem(lanErrorText(e));
    } finally {
      savingRef.current = false;
      setSaving(false);
    }
  };

  const copy = async (url: string) => {
    try {
      await onCopy(url);
      setNotice(translate('访问地址已复制。'));
    } catch {
      setProblem(translate('无法复制，请选择并复制访问地址。'));
    }
  };

  const passwordFields = (
    <>
      <label className="nb-field">
        <span>{translate('管理密码')}</span>
        <input type="password" autoComplete="new-password" maxLength={lanPasswordInputLimit} value={password} onChange={(e) => setPassword(e.target.value)} />
      </label>
      <label className="nb-field">
        <span>{translate('确认管理密码')}</span>
        <input type="password" autoComplete="new-password" maxLength={lanPasswordInputLimit} value={confirm} onChange={(e) => setConfirm(e.target.value)} />
      </label>
      <small className="nb-muted">{translate('密码需要 12–128 个字符，支持空格和长密码。')}</small>
    </>
  );

  return (
    <section className="settings-section" aria-labelledby="settings-lan">
      <h2 id="settings-lan">
        {translate('局域网管理')} <span className={`settings-pill ${pill.tone}`}>{pill.text}</span>
      </h2>
      <div className="settings-row">
        <span>{translate('允许局域网管理')}</span>
        <Switch
          label={translate('允许局域网管理')}
          checked={form.enabled}
          disabled={saving || !current}
          onChange={(enabled) => setForm({ ...form, enabled })}
        />
      </div>
      {form.enabled && (
        <div className="settings-form">
          {options.length === 0 ? (
            <p className="nb-muted">{translate('没有可用的局域网 IPv4 地址，请先连接局域网。')}</p>
          ) : (
            <div className="settings-row">
              <span>{translate('局域网地址')}</span>
              <Select
                label={translate('局域网地址')}
                value={chosen}
                options={chosen ? options : [{ value: '', label: translate('请选择局域网地址') }, ...options]}
                onChange={(key) => {
                  const a = current?.addresses.find((x) => addressKey(x) === key);
                  if (a) setForm({ ...form, interface: a.interface, ipv4: a.ipv4, prefix_len: a.prefix_len });
                }}
              />
            </div>
          )}
          <details>
            <summary>{translate('高级设置')}</summary>
            <label className="nb-field">
              <span>{translate('管理端口')}</span>
              <input
                type="number"
                min={1024}
                max={65535}
                value={form.port}
                onChange={(e) => setForm({ ...form, port: Number(e.target.value) })}
              />
            </label>
          </details>
          {needsPassword && passwordFields}
        </div>
      )}
      <div className="settings-actions">
        <button
          type="button"
          className="nb-button primary"
          disabled={saving || !current || (form.enabled && (!form.ipv4 || !chosenAvailable))}
          onClick={() => void save()}
        >
          {form.enabled && !current?.enabled ? translate('保存并启用') : translate('保存设置')}
        </button>
        <button type="button" className="nb-button" disabled={saving} onClick={() => void read(true)}>
          {translate('刷新设置')}
        </button>
        {current?.password_set && !resetting && (
          <button type="button" className="nb-button" disabled={saving} onClick={() => setResetting(true)}>
            {translate('重设管理密码')}
          </button>
        )}
      </div>
      {resetting && (
        <div className="settings-form">
          {passwordFields}
          <div className="settings-actions">
            <button type="button" className="nb-button primary" disabled={saving} onClick={() => void resetPassword()}>
              {translate('重设管理密码')}
            </button>
            <button type="button" className="nb-button" disabled={saving} onClick={() => setResetting(false)}>
              {translate('取消')}
            </button>
          </div>
        </div>
      )}
      {notice && <p className="settings-note" role="status">{notice}</p>}
      {problem && <p className="nb-error-text settings-note" role="alert">{problem}</p>}
      {current?.error && <p className="nb-error-text settings-note">{lanErrorText(current.error)}</p>}
      {current?.state === 'listening' && current.url && (
        <div className="settings-qr">
          <QRCodeSVG value={current.url} size={164} marginSize={4} level="M" bgColor="#ffffff" fgColor="#000000" />
          <div>
            <code>{current.url}</code>
            <button type="button" className="nb-button" onClick={() => void copy(current.url)}>
              {translate('复制访问地址')}
            </button>
            <small className="nb-muted">{translate('二维码只包含访问地址，不包含管理密码。')}</small>
          </div>
        </div>
      )}
    </section>
  );
}
