// Registering a device, or editing its identity and route: a form filled by hand or from what the
// gateway has seen on the LAN (leases, traffic, neighbours).
import { useState } from 'react';
import { translate } from '../i18n';
import { Select } from '../select/Select';
import { CandidatePicker } from './CandidatePicker';
import {
  addressExample,
  applyRegistration,
  registrationCandidates,
  validateRegistration,
  type DevicesReply,
  type ManagedDevice,
  type PolicySet,
  type RegistrationContext,
  type RegistrationForm,
} from './model';

export function formFor(device: ManagedDevice | undefined): RegistrationForm {
  if (!device) {
    return { name: '', mac: '', ipv4: '', gatewayTarget: '', egressMode: '', profileChoice: 'new', profile: '', dedicatedCandidates: [] };
  }
  return {
    existingID: device.id,
    name: device.name || device.id,
    mac: device.mac ?? '',
    ipv4: device.ipv4 ?? '',
    gatewayTarget: device.gateway_target === 'upstream_router' ? 'upstream_router' : '',
    egressMode: device.egress_mode === 'inherit_global' || device.egress_mode === 'dedicated' ? device.egress_mode : '',
    profileChoice: 'existing',
    profile: device.profile,
    dedicatedCandidates: [],
  };
}

interface Props {
  initial: RegistrationForm;
  draft: PolicySet;
  reply: DevicesReply | null;
  context: RegistrationContext;
  candidates: string[];
  shown: (name: string) => string;
  onSave: (next: PolicySet, id: string) => void;
  onCancel: () => void;
}

export function Registration({ initial, draft, reply, context, candidates, shown, onSave, onCancel }: Props) {
  const [form, setForm] = useState<RegistrationForm>(initial);
  const [error, setError] = useState('');
  const editing = Boolean(initial.existingID);
  const found = reply ? registrationCandidates(reply, context.topology) : [];
  const upstreamOffered = context.topology === 'same_wifi_dhcp' || initial.gatewayTarget === 'upstream_router';
  const route = form.gatewayTarget === 'upstream_router' ? 'upstream_router' : form.egressMode;

  const pick = (c: (typeof found)[number]) => {
    const existing = draft.devices.find((d) => (c.mac && d.mac?.toLowerCase() === c.mac.toLowerCase()) || d.ipv4 === c.ipv4);
    if (existing) {
      setForm({ ...formFor(existing), mac: c.mac || existing.mac, ipv4: c.ipv4 });
      return;
    }
    setForm({ ...form, existingID: undefined, name: c.name || form.name, mac: c.mac, ipv4: c.ipv4 });
  };

  const submit = () => {
    const message = validateRegistration(form, context);
    if (message) {
      setError(translate(message));
      return;
    }
    const { policy, id } = applyRegistration(draft, form);
    onSave(policy, id);
  };

  return (
    <section className="registration card" aria-labelledby="registration-title">
      <h2 id="registration-title">{editing ? translate('编辑设备身份与路由') : translate('登记新设备')}</h2>
      {found.length > 0 && !editing && (
        <div className="found-devices">
          <h3>{translate('发现的设备')}</h3>
          <ul>
            {found.slice(0, 12).map((c) => (
              <li key={`${c.ipv4}-${c.mac}`}>
                <button type="button" className="nb-button found" onClick={() => pick(c)}>
                  <strong>{c.name || c.ipv4}</strong>
                  <small className="nb-muted">
                    {c.ipv4}{c.mac ? ` · ${c.mac}` : ''} · {c.source === 'dhcp' ? 'DHCP' : c.source === 'traffic' ? translate('{{count}} 个连接', { count: c.activeConnections }) : translate('邻居表')}
                    {c.online ? ` · ${translate('在线')}` : ''}
                  </small>
                </button>
              </li>
            ))}
          </ul>
        </div>
      )}
      <div className="field-grid">
        <label className="field">
          <span>{translate('设备名称')}</span>
          <input className="nb-input" value={form.name} onChange={(e) => setForm({ ...form, name: e.target.value })} />
        </label>
        <label className="field">
          <span>MAC</span>
          <input className="nb-input" value={form.mac} placeholder="aa:bb:cc:dd:ee:ff" onChange={(e) => setForm({ ...form, mac: e.target.value })} />
        </label>
        <label className="field">
          <span>{translate('固定 IPv4')}</span>
          <input className="nb-input" value={form.ipv4} placeholder={addressExample(reply?.lan_prefix)} onChange={(e) => setForm({ ...form, ipv4: e.target.value })} />
        </label>
      </div>
      <fieldset className="route-choice">
        <legend>{translate('路由方式')}</legend>
        <label><input type="radio" name="registration-route" checked={route === 'inherit_global'} onChange={() => setForm({ ...form, gatewayTarget: '', egressMode: 'inherit_global' })} /> {translate('跟随网关规则')}</label>
        <label><input type="radio" name="registration-route" checked={route === 'dedicated'} onChange={() => setForm({ ...form, gatewayTarget: '', egressMode: 'dedicated' })} /> {translate('独立设备出口')}</label>
        {upstreamOffered && (
          <label><input type="radio" name="registration-route" checked={route === 'upstream_router'} onChange={() => setForm({ ...form, gatewayTarget: 'upstream_router', egressMode: form.egressMode || 'inherit_global' })} /> {translate('IPv4 直连主路由')}</label>
        )}
      </fieldset>
      <fieldset className="profile-choice">
        <legend>Profile</legend>
        <label><input type="radio" name="registration-profile" checked={form.profileChoice === 'new'} onChange={() => setForm({ ...form, profileChoice: 'new' })} /> {translate('为该设备新建 Profile')}</label>
        <label><input type="radio" name="registration-profile" checked={form.profileChoice === 'existing'} onChange={() => setForm({ ...form, profileChoice: 'existing' })} /> {translate('使用已有 Profile')}</label>
        {form.profileChoice === 'existing' && (
          <Select
            label="Profile"
            value={form.profile}
            options={[{ value: '', label: translate('请选择') }, ...draft.profiles.map((p) => ({ value: p.id, label: p.id }))]}
            onChange={(profile) => setForm({ ...form, profile })}
          />
        )}
        {form.profileChoice === 'new' && form.egressMode === 'dedicated' && form.gatewayTarget !== 'upstream_router' && (
          <CandidatePicker
            label={translate('设备默认出口候选')}
            value={form.dedicatedCandidates.length > 0 ? form.dedicatedCandidates : ['DIRECT']}
            offered={candidates}
            shown={shown}
            onChange={(next) => setForm({ ...form, dedicatedCandidates: next })}
          />
        )}
      </fieldset>
      {error && <p className="nb-error-text" role="alert">{error}</p>}
      <div className="form-actions">
        <button type="button" className="nb-button primary" onClick={submit}>{translate('加入本地草稿')}</button>
        <button type="button" className="nb-button" onClick={onCancel}>{translate('取消')}</button>
      </div>
    </section>
  );
}
