// The shared libraries of the device policy: rule sets and templates, with the built-in example.
import { useState } from 'react';
import { translate } from '../i18n';
import { Select } from '../select/Select';
import type { PolicySet } from './model';
import {
  builtInRuleSets,
  builtInSnapshotDate,
  builtInSourceURL,
  builtInTemplate,
  builtInTemplateID,
  builtInTemplateName,
  removeRuleSet,
  removeTemplate,
  ruleSetInUse,
  ruleSetLines,
  ruleSetRows,
  saveRuleSet,
  saveTemplate,
  templateInUse,
  templateUsage,
  validateRuleSet,
  validateTemplate,
  type RuleSetForm,
  type TemplateForm,
} from './rules';

const builtInNote = () => (
  <p className="note">
    {translate('内置示例来自社区整理，并非该服务的官方规则；快照日期 {{date}}。', { date: builtInSnapshotDate })}{' '}
    <a href={builtInSourceURL} target="_blank" rel="noreferrer">{translate('来源页面')}</a>
  </p>
);

export function RuleSetsTab({ draft, onDraft }: { draft: PolicySet; onDraft: (next: PolicySet) => void }) {
  const [form, setForm] = useState<(RuleSetForm & { editing: boolean; readOnly: boolean }) | null>(null);
  const [error, setError] = useState('');
  const rows = ruleSetRows(draft);
  const open = (f: RuleSetForm, editing: boolean, readOnly = false) => {
    setError('');
    setForm({ ...f, editing, readOnly });
  };
  const submit = () => {
    if (!form) return;
    const message = validateRuleSet(form, draft, form.editing);
    if (message) {
      setError(translate(message));
      return;
    }
    onDraft(saveRuleSet(draft, form));
    setForm(null);
  };
  return (
    <div className="library">
      {builtInNote()}
      <div className="section-head">
        <h3>{translate('规则集')}</h3>
        <button type="button" className="nb-button" onClick={() => open({ id: '', type: 'inline', behavior: 'domain', lines: '', url: '', format: 'yaml' }, false)}>
          {translate('新建规则集')}
        </button>
      </div>
      <ul className="library-list">
        {rows.map((row) => (
          <li key={row.set.id} className="library-row">
            <div>
              <strong>{row.set.id}</strong>
              {row.builtIn && !row.inDraft && <span className="chip">{translate('示例 · 未启用')}</span>}
              <small className="nb-muted">
                {' '}{row.set.type ?? 'inline'} · {row.set.behavior} · {row.set.type === 'http' ? translate('远程') : translate('{{count}} 条', { count: row.set.payload?.length ?? 0 })}
              </small>
              {(row.usedByTemplates.length > 0 || row.usedByProfiles.length > 0) && (
                <small className="nb-muted"> · {translate('使用者')}: {[...row.usedByTemplates, ...row.usedByProfiles].join(', ')}</small>
              )}
            </div>
            <div className="row-actions">
              <button
                type="button"
                className="nb-button"
                onClick={() => open({
                  id: row.set.id,
                  type: row.set.type === 'http' ? 'http' : 'inline',
                  behavior: (row.set.behavior as RuleSetForm['behavior']) || 'domain',
                  lines: (row.set.payload ?? []).join('\n'),
                  url: row.set.url ?? '',
                  format: (row.set.format as RuleSetForm['format']) || 'yaml',
                }, true, row.builtIn && !row.inDraft)}
              >
                {row.builtIn && !row.inDraft ? translate('查看') : translate('编辑')}
              </button>
              {!(row.builtIn && !row.inDraft) && (
                <button type="button" className="nb-button" disabled={ruleSetInUse(row)} title={ruleSetInUse(row) ? translate('正在使用，不能移除') : undefined} onClick={() => onDraft(removeRuleSet(draft, row.set.id))}>
                  {translate('移除')}
                </button>
              )}
            </div>
          </li>
        ))}
      </ul>
      {form && (
        <div className="library-editor" role="group" aria-label={translate('规则集')}>
          <label className="field">
            <span>{translate('名称')}</span>
            <input className="nb-input" value={form.id} disabled={form.editing} onChange={(e) => setForm({ ...form, id: e.target.value })} />
          </label>
          <div className="field-row">
            <Select label={translate('来源')} value={form.type} disabled={form.readOnly} options={[{ value: 'inline', label: translate('内联') }, { value: 'http', label: 'HTTP' }]} onChange={(type) => setForm({ ...form, type })} />
            <Select label={translate('匹配方式')} value={form.behavior} disabled={form.readOnly} options={[{ value: 'domain', label: 'domain' }, { value: 'ipcidr', label: 'ipcidr' }, { value: 'classical', label: 'classical' }]} onChange={(behavior) => setForm({ ...form, behavior })} />
            {form.type === 'http' && (
              <Select label={translate('格式')} value={form.format} disabled={form.readOnly} options={[{ value: 'yaml', label: 'yaml' }, { value: 'text', label: 'text' }, { value: 'mrs', label: 'mrs' }]} onChange={(format) => setForm({ ...form, format })} />
            )}
          </div>
          {form.type === 'inline' ? (
            <label className="field">
              <span>{translate('规则（每行一条）')}</span>
              <textarea className="nb-input" rows={6} value={form.lines} readOnly={form.readOnly} onChange={(e) => setForm({ ...form, lines: e.target.value })} />
              <small className="nb-muted">{translate('{{count}} 条', { count: ruleSetLines(form.lines).length })}</small>
            </label>
          ) : (
            <label className="field">
              <span>URL</span>
              <input className="nb-input" value={form.url} readOnly={form.readOnly} placeholder="https://" onChange={(e) => setForm({ ...form, url: e.target.value })} />
            </label>
          )}
          {error && <p className="nb-error-text" role="alert">{error}</p>}
          <div className="form-actions">
            {!form.readOnly && <button type="button" className="nb-button primary" onClick={submit}>{translate('保存到草稿')}</button>}
            <button type="button" className="nb-button" onClick={() => setForm(null)}>{form.readOnly ? translate('关闭') : translate('取消')}</button>
          </div>
        </div>
      )}
    </div>
  );
}

export function TemplatesTab({ draft, onDraft, hasDevices, onUseForDevice }: {
  draft: PolicySet;
  onDraft: (next: PolicySet) => void;
  hasDevices: boolean;
  onUseForDevice: () => void;
}) {
  const [form, setForm] = useState<(TemplateForm & { editing: boolean }) | null>(null);
  const [showBuiltIn, setShowBuiltIn] = useState(false);
  const [error, setError] = useState('');
  const rows = ruleSetRows(draft);
  const builtInAdded = draft.templates.some((t) => t.id === builtInTemplateID);
  const submit = () => {
    if (!form) return;
    const message = validateTemplate(form, draft, form.editing);
    if (message) {
      setError(translate(message));
      return;
    }
    onDraft(saveTemplate(draft, form));
    setForm(null);
  };
  return (
    <div className="library">
      <div className="library-card">
        <div className="section-head">
          <h3>{builtInTemplateName} <span className="chip">{translate('内置示例')}</span></h3>
          <small className="nb-muted">{translate('{{count}} 台设备使用', { count: templateUsage(draft, builtInTemplateID) })}</small>
        </div>
        {builtInNote()}
        <div className="row-actions">
          <button type="button" className="nb-button" aria-expanded={showBuiltIn} onClick={() => setShowBuiltIn((s) => !s)}>{translate('查看规则')}</button>
          <button type="button" className="nb-button primary" disabled={!hasDevices} onClick={onUseForDevice}>{translate('用于设备')}</button>
        </div>
        {showBuiltIn && (
          <ul className="library-list">
            {builtInRuleSets.map((s) => (
              <li key={s.id}><strong>{s.id}</strong><pre>{(s.payload ?? []).join('\n')}</pre></li>
            ))}
          </ul>
        )}
      </div>
      <div className="section-head">
        <h3>{translate('分流模版')}</h3>
        <button type="button" className="nb-button" onClick={() => { setError(''); setForm({ id: '', ruleSets: [], editing: false }); }}>{translate('新建分流模版')}</button>
      </div>
      <ul className="library-list">
        {draft.templates.filter((t) => t.id !== builtInTemplateID || builtInAdded).map((t) => (
          <li key={t.id} className="library-row">
            <div>
              <strong>{t.id === builtInTemplateID ? builtInTemplateName : t.id}</strong>
              <small className="nb-muted"> · {(t.rule_sets ?? []).join(', ') || translate('无规则集')}</small>
            </div>
            <div className="row-actions">
              <button type="button" className="nb-button" onClick={() => { setError(''); setForm({ id: t.id, ruleSets: [...(t.rule_sets ?? [])], editing: true }); }}>{translate('编辑')}</button>
              <button type="button" className="nb-button" disabled={templateInUse(draft, t.id)} title={templateInUse(draft, t.id) ? translate('正在使用，不能移除') : undefined} onClick={() => onDraft(removeTemplate(draft, t.id))}>{translate('移除')}</button>
            </div>
          </li>
        ))}
      </ul>
      {form && (
        <div className="library-editor" role="group" aria-label={translate('分流模版')}>
          <label className="field">
            <span>{translate('名称')}</span>
            <input className="nb-input" value={form.id} disabled={form.editing} onChange={(e) => setForm({ ...form, id: e.target.value })} />
          </label>
          <fieldset>
            <legend>{translate('规则集')}</legend>
            {rows.map((r) => (
              <label key={r.set.id} className="check">
                <input
                  type="checkbox"
                  checked={form.ruleSets.includes(r.set.id)}
                  onChange={(e) => setForm({ ...form, ruleSets: e.target.checked ? [...form.ruleSets, r.set.id] : form.ruleSets.filter((s) => s !== r.set.id) })}
                />
                {r.set.id}
              </label>
            ))}
          </fieldset>
          {error && <p className="nb-error-text" role="alert">{error}</p>}
          <div className="form-actions">
            <button type="button" className="nb-button primary" onClick={submit}>{translate('保存到草稿')}</button>
            <button type="button" className="nb-button" onClick={() => setForm(null)}>{translate('取消')}</button>
          </div>
        </div>
      )}
    </div>
  );
}

export const libraryCounts = (draft: PolicySet) => ({
  ruleSets: ruleSetRows(draft).length,
  templates: draft.templates.filter((t) => (t.rule_sets ?? []).length > 0 && t.id !== builtInTemplateID).length + 1,
});

export { builtInTemplate };
