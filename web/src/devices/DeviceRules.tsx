// The device rules of one device: the list with its match chips and exits, the rule editor, and what
// happens to traffic that no rule matches. Every change goes into the page's draft.
import { useEffect, useRef, useState } from 'react';
import { translate } from '../i18n';
import { Select } from '../select/Select';
import { CandidatePicker } from './CandidatePicker';
import { routeModeOf, type ManagedDevice, type PolicySet } from './model';
import {
  builtInTemplateID,
  builtInTemplateName,
  effectiveProfile,
  matchChips,
  moveDeviceRule,
  removeDeviceRule,
  ruleForm,
  ruleSetRows,
  saveDeviceRule,
  setDefaultPolicies,
  validateRule,
  type RuleForm,
} from './rules';

interface Props {
  device: ManagedDevice;
  draft: PolicySet;
  candidates: string[];
  shown: (name: string) => string;
  onDraft: (next: PolicySet) => void;
  // A preset opened from elsewhere (the built-in template's "use for device").
  preset?: Partial<RuleForm> | null;
  onPresetUsed?: () => void;
  // An exit selector asked for more candidates: the rule of that slot, or "default".
  openSlot?: string | null;
  onSlotOpened?: () => void;
}

export function DeviceRules({ device, draft, candidates, shown, onDraft, preset, onPresetUsed, openSlot, onSlotOpened }: Props) {
  const [form, setForm] = useState<RuleForm | null>(null);
  const [error, setError] = useState('');
  const profile = effectiveProfile(draft, device.profile);
  const mode = routeModeOf(device);
  const active = form ?? (preset ? { ...ruleForm(undefined), ...preset } : null);
  const editor = useRef<HTMLDivElement>(null);
  const unmatched = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!openSlot) return;
    const rule = profile.rules.find((r) => r.id === openSlot);
    if (rule) {
      setError('');
      setForm({ ...ruleForm(rule), exitKind: 'selector' });
      requestAnimationFrame(() => editor.current?.querySelector<HTMLInputElement>('.candidate-add input')?.focus());
    } else {
      requestAnimationFrame(() => {
        unmatched.current?.scrollIntoView?.({ block: 'center' });
        unmatched.current?.querySelector<HTMLInputElement>('.candidate-add input')?.focus();
      });
    }
    onSlotOpened?.();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [openSlot]);

  const templates = [
    ...draft.templates.map((t) => ({ value: t.id, label: t.id === builtInTemplateID ? builtInTemplateName : t.id })),
    ...(draft.templates.some((t) => t.id === builtInTemplateID) ? [] : [{ value: builtInTemplateID, label: translate('Claude Code（内置示例）') }]),
  ];
  const sets = ruleSetRows(draft).map((r) => ({ value: r.set.id, label: r.builtIn && !r.inDraft ? translate('{{name}}（内置示例）', { name: r.set.id }) : r.set.id }));

  const close = () => {
    setForm(null);
    setError('');
    onPresetUsed?.();
  };
  const submit = () => {
    if (!active) return;
    const message = validateRule(active);
    if (message) {
      setError(translate(message));
      return;
    }
    onDraft(saveDeviceRule(draft, device.id, active));
    close();
  };
  const ownRuleIDs = new Set((draft.profiles.find((p) => p.id === device.profile)?.rules ?? []).map((r) => r.id));

  return (
    <section className="device-rules" aria-labelledby={`rules-${device.id}`}>
      <header className="section-head">
        <h3 id={`rules-${device.id}`}>{translate('设备分流')}</h3>
        <button type="button" className="nb-button" onClick={() => { setError(''); setForm(ruleForm(undefined)); }}>
          {translate('添加设备分流')}
        </button>
      </header>
      {mode === 'upstream_router' && (
        <p className="note">{translate('该设备的 IPv4 直连主路由，设备分流会保留，但在改回经由网关前不会生效。')}</p>
      )}
      {profile.rules.length === 0 ? (
        <p className="nb-muted">{translate('还没有设备分流；未命中的流量按下方设置转发。')}</p>
      ) : (
        <ol className="rule-list">
          {profile.rules.map((rule, index) => {
            const editable = index >= profile.templateRules || ownRuleIDs.has(rule.id);
            const exits = rule.policies && rule.policies.length > 0 ? rule.policies : rule.action ? [rule.action] : [];
            return (
              <li key={`${index}-${rule.id}`} className="rule-row">
                <span className="rule-match">
                  {matchChips(rule.match).map((chip, i) => (
                    <span key={i} className={`chip chip-${chip.kind}`}>{chip.text}</span>
                  ))}
                </span>
                <span aria-hidden="true">→</span>
                <span className="rule-exits">
                  {rule.policies && rule.policies.length > 0 && <small className="nb-muted">{translate('即时切换')}</small>}
                  {exits.map(shown).join(' / ')}
                </span>
                <span className="rule-actions">
                  <button type="button" className="nb-button" aria-label={translate('上移')} disabled={index === 0} onClick={() => onDraft(moveDeviceRule(draft, device.id, rule.id, -1))}>↑</button>
                  <button type="button" className="nb-button" aria-label={translate('下移')} disabled={index === profile.rules.length - 1} onClick={() => onDraft(moveDeviceRule(draft, device.id, rule.id, 1))}>↓</button>
                  <button type="button" className="nb-button" disabled={!editable} onClick={() => { setError(''); setForm(ruleForm(rule)); }}>{translate('编辑')}</button>
                  <button
                    type="button"
                    className="nb-button"
                    onClick={() => {
                      if (window.confirm(translate('删除这条设备分流吗？保存并重载后它将不再生效。'))) onDraft(removeDeviceRule(draft, device.id, rule.id));
                    }}
                  >
                    {translate('删除')}
                  </button>
                </span>
              </li>
            );
          })}
        </ol>
      )}

      {active && (
        <div ref={editor} className="rule-editor" role="group" aria-label={active.id ? translate('编辑设备分流') : translate('添加设备分流')}>
          <fieldset>
            <legend>{translate('匹配')}</legend>
            <label><input type="radio" checked={active.matchKind === 'template'} onChange={() => setForm({ ...active, matchKind: 'template', target: '' })} /> {translate('分流模版')}</label>
            <label><input type="radio" checked={active.matchKind === 'rule_set'} onChange={() => setForm({ ...active, matchKind: 'rule_set', target: '' })} /> {translate('单个规则集')}</label>
            <Select
              label={active.matchKind === 'template' ? translate('分流模版') : translate('规则集')}
              value={active.target}
              options={[{ value: '', label: translate('请选择') }, ...(active.matchKind === 'template' ? templates : sets)]}
              onChange={(target) => setForm({ ...active, target })}
            />
          </fieldset>
          <fieldset>
            <legend>{translate('出口')}</legend>
            <label><input type="radio" checked={active.exitKind === 'fixed'} onChange={() => setForm({ ...active, exitKind: 'fixed', candidates: active.candidates.slice(0, 1) })} /> {translate('固定出口')}</label>
            <label><input type="radio" checked={active.exitKind === 'selector'} onChange={() => setForm({ ...active, exitKind: 'selector' })} /> {translate('独立即时切换')}</label>
            {active.exitKind === 'fixed' ? (
              <Select
                label={translate('固定出口')}
                value={active.candidates[0] ?? ''}
                options={[{ value: '', label: translate('请选择') }, ...candidates.map((c) => ({ value: c, label: shown(c) }))]}
                onChange={(c) => setForm({ ...active, candidates: c ? [c] : [] })}
              />
            ) : active.candidates.length === 0 ? (
              <Select
                label={translate('出口候选')}
                value=""
                options={[{ value: '', label: translate('选择第一个候选') }, ...candidates.map((c) => ({ value: c, label: shown(c) }))]}
                onChange={(c) => setForm({ ...active, candidates: c ? [c] : [] })}
              />
            ) : (
              <CandidatePicker
                label={translate('出口候选')}
                value={active.candidates}
                offered={candidates}
                shown={shown}
                onChange={(next) => setForm({ ...active, candidates: next })}
              />
            )}
          </fieldset>
          {error && <p className="nb-error-text" role="alert">{error}</p>}
          <div className="form-actions">
            <button type="button" className="nb-button primary" onClick={submit}>{translate('添加到草稿')}</button>
            <button type="button" className="nb-button" onClick={close}>{translate('取消')}</button>
          </div>
        </div>
      )}

      <div ref={unmatched} className="unmatched">
        <h4>{translate('未命中设备分流时')}</h4>
        {mode === 'inherit_global' || mode === 'upstream_router' ? (
          <p className="nb-muted">{translate('未命中设备分流的流量跟随网关规则。')}</p>
        ) : (
          <CandidatePicker
            label={translate('设备默认出口候选')}
            value={profile.default_policies.length > 0 ? profile.default_policies : ['DIRECT']}
            offered={candidates}
            shown={shown}
            onChange={(next) => onDraft(setDefaultPolicies(draft, device.id, next))}
          />
        )}
      </div>
    </section>
  );
}
