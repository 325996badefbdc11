import { describe, expect, test } from 'vitest';
import { normalizePolicy, type PolicySet } from './model';
import {
  addCandidate,
  builtInTemplateID,
  effectiveProfile,
  ensureOwnProfile,
  matchChips,
  moveDeviceRule,
  nextRuleID,
  removeCandidate,
  removeDeviceRule,
  ruleForm,
  ruleSetInUse,
  ruleSetRows,
  saveDeviceRule,
  saveRuleSet,
  saveTemplate,
  templateInUse,
  validateRule,
  validateRuleSet,
  validateTemplate,
  type RuleForm,
  type RuleSetForm,
} from './rules';

// Two devices share "family"; "kid" is built on the "school" template.
const policy: PolicySet = normalizePolicy({
  devices: [
    { id: 'tv', mac: 'aa:bb:cc:dd:ee:01', ipv4: '192.168.50.10', profile: 'family', egress_mode: 'dedicated' },
    { id: 'laptop', mac: 'aa:bb:cc:dd:ee:02', ipv4: '192.168.50.11', profile: 'family', egress_mode: 'dedicated' },
    { id: 'kid', mac: 'aa:bb:cc:dd:ee:03', ipv4: '192.168.50.12', profile: 'kid-policy', egress_mode: 'dedicated' },
  ],
  profiles: [
    { id: 'family', default_policies: ['Proxy'], on_unsupported: 'reject', rules: [{ id: 'rule-1', match: { domains: ['example.com'] }, action: 'DIRECT', on_unsupported: 'fallthrough' }] },
    { id: 'kid-policy', template: 'school', rules: [{ id: 'rule-1', match: { rule_sets: ['games'] }, action: 'REJECT' }] },
  ],
  rule_sets: [
    { id: 'games', type: 'inline', behavior: 'domain', payload: ['game.example'] },
    { id: 'study', type: 'http', behavior: 'domain', url: 'https://rules.example/study.yaml', format: 'yaml', interval: 600 },
    { id: 'ntp-common', type: 'inline', behavior: 'classical', payload: ['DST-PORT,123'] },
  ],
  templates: [{ id: 'school', rule_sets: ['study'], default_policies: ['HK'], on_unsupported: 'fallthrough', rules: [{ id: 't-1', match: { rule_sets: ['study'] }, action: 'HK' }] }],
});

const rule = (f: Partial<RuleForm>): RuleForm => ({ id: '', matchKind: 'rule_set', target: 'games', exitKind: 'fixed', candidates: ['DIRECT'], ...f });

describe('effective profile', () => {
  test.each([
    ['family', ['Proxy'], 'reject', ['rule-1'], 0],
    // Template rules first; its defaults and unsupported handling fill what the profile leaves out.
    ['kid-policy', ['HK'], 'fallthrough', ['t-1', 'rule-1'], 1],
    // A profile id that names no profile.
    ['missing', ['DIRECT'], '', [], 0],
  ])('%s', (id, defaults, unsupported, rules, templateRules) => {
    const p = effectiveProfile(policy, id);
    expect(p.default_policies).toEqual(defaults);
    expect(p.on_unsupported).toBe(unsupported);
    expect(p.rules.map((r) => r.id)).toEqual(rules);
    expect(p.templateRules).toBe(templateRules);
  });
});

describe('device rules', () => {
  test('editing a shared profile gives the device its own copy and leaves the other device alone', () => {
    const next = saveDeviceRule(policy, 'tv', rule({ target: 'games', candidates: ['REJECT'] }));
    expect(next.devices[0].profile).toBe('tv-policy');
    expect(next.devices[1].profile).toBe('family');
    expect(next.profiles.find((p) => p.id === 'family')).toEqual(policy.profiles[0]);
    expect(next.profiles.find((p) => p.id === 'tv-policy')?.rules?.map((r) => [r.id, r.action])).toEqual([['rule-1', 'DIRECT'], ['rule-2', 'REJECT']]);
  });

  test('a template-based profile of one device is folded in place, keeping what the template gave', () => {
    const next = removeDeviceRule(policy, 'kid', 'rule-1');
    const own = next.profiles.find((p) => p.id === 'kid-policy')!;
    expect(own.template).toBeUndefined();
    expect(own.default_policies).toEqual(['HK']);
    expect(own.on_unsupported).toBe('fallthrough');
    expect(own.rules?.map((r) => r.id)).toEqual(['t-1']);
    expect(next.profiles).toHaveLength(2);
  });

  test('a device whose profile is missing gets one with the default exit DIRECT', () => {
    const orphan = normalizePolicy({ devices: [{ id: 'x', mac: '', ipv4: '1.1.1.1', profile: 'gone' }] });
    const { policy: next, profile } = ensureOwnProfile(orphan, 'x');
    expect(profile).toMatchObject({ id: 'x-policy', default_policies: ['DIRECT'] });
    expect(next.devices[0].profile).toBe('x-policy');
  });

  test('the built-in template comes into the draft with its rule sets; a saved copy of a set is kept', () => {
    const next = saveDeviceRule(policy, 'laptop', rule({ matchKind: 'template', target: builtInTemplateID, exitKind: 'selector', candidates: ['HK', 'JP'] }));
    expect(next.templates.map((t) => t.id)).toEqual(['school', 'claude-code']);
    expect(next.rule_sets.map((s) => s.id)).toEqual(['games', 'study', 'ntp-common', 'claude-code-domains', 'claude-code-extra', 'claude-code-network']);
    const added = next.profiles.find((p) => p.id === 'laptop-policy')!.rules!.at(-1)!;
    expect(added).toEqual({ id: 'rule-2', match: { template: 'claude-code' }, policies: ['HK', 'JP'], on_unsupported: 'reject' });
  });

  test('an edited rule keeps its id, older match forms and unsupported handling', () => {
    const form = ruleForm(policy.profiles[0].rules![0]);
    expect(form).toMatchObject({ matchKind: 'rule_set', target: '', keep: { domains: ['example.com'] }, onUnsupported: 'fallthrough' });
    const next = saveDeviceRule(policy, 'tv', { ...form, target: 'games', candidates: ['JP'] });
    expect(next.profiles.find((p) => p.id === 'tv-policy')!.rules).toEqual([
      { id: 'rule-1', match: { domains: ['example.com'], rule_sets: ['games'] }, action: 'JP', on_unsupported: 'fallthrough' },
    ]);
  });

  test('rules move up and down within bounds', () => {
    let next = saveDeviceRule(policy, 'tv', rule({ candidates: ['A'] }));
    next = moveDeviceRule(next, 'tv', 'rule-2', -1);
    expect(next.profiles.find((p) => p.id === 'tv-policy')!.rules!.map((r) => r.id)).toEqual(['rule-2', 'rule-1']);
    expect(moveDeviceRule(next, 'tv', 'rule-2', -1)).toEqual(next);
  });

  test.each([
    [[], 'rule-1'],
    [['rule-1', 'rule-3'], 'rule-2'],
    [['rule-2'], 'rule-1'],
  ])('next rule id after %j is %s', (ids, expected) => {
    expect(nextRuleID(ids.map((id) => ({ id, match: {} })))).toBe(expected);
  });

  test.each([
    [rule({ target: '' }), '请选择规则集。'],
    [rule({ matchKind: 'template', target: '' }), '请选择分流模版。'],
    [rule({ exitKind: 'selector', candidates: [] }), '独立 Selector 至少需要一个出口候选。'],
    [rule({}), ''],
  ])('rule form %# gives %j', (form, message) => {
    expect(validateRule(form)).toBe(message);
  });

  test('match chips show every match form', () => {
    expect(matchChips({ template: 'claude-code', rule_sets: ['a'], domains: ['d'], ip_cidrs: ['1.0.0.0/8'], protocols: ['udp'], ports: ['443'] }).map((c) => `${c.kind}:${c.text}`))
      .toEqual(['template:Claude Code', 'rule_set:a', 'domain:d', 'ip_cidr:1.0.0.0/8', 'protocol:udp', 'port:443']);
  });
});

describe('candidate picker', () => {
  test('the last chip stays; only an exact offered name is added, once', () => {
    expect(removeCandidate(['A'], 'A')).toEqual(['A']);
    expect(removeCandidate(['A', 'B'], 'A')).toEqual(['B']);
    expect(addCandidate(['A'], ['A', 'B'], ' B ')).toEqual(['A', 'B']);
    expect(addCandidate(['A'], ['A', 'B'], 'b')).toEqual(['A']);
    expect(addCandidate(['A'], ['A', 'B'], 'A')).toEqual(['A']);
  });
});

describe('rule sets', () => {
  const form = (f: Partial<RuleSetForm>): RuleSetForm => ({ id: 'new', type: 'inline', behavior: 'domain', lines: 'a.example', url: '', format: 'yaml', ...f });
  test.each([
    [form({ id: ' ' }), false, '请填写规则集名称。'],
    [form({ id: 'games' }), false, '已经存在同名规则集。'],
    [form({ id: 'claude-code-extra' }), false, '已经存在同名规则集。'],
    [form({ id: 'games' }), true, ''],
    [form({ lines: ' \n  \n' }), false, '内联规则集至少需要一条规则。'],
    [form({ type: 'http', url: 'ftp://x' }), false, '请填写有效的 HTTP 或 HTTPS 来源。'],
    [form({ type: 'http', url: 'HTTPS://rules.example/a.txt' }), false, ''],
  ])('form %# gives %j', (f, editing, message) => {
    expect(validateRuleSet(f, policy, editing)).toBe(message);
  });

  test('inline lines are trimmed and blanks dropped; an http set keeps its interval or gets 3600', () => {
    const inline = saveRuleSet(policy, form({ lines: '  a.example \n\n b.example' }));
    expect(inline.rule_sets.at(-1)).toEqual({ id: 'new', type: 'inline', behavior: 'domain', payload: ['a.example', 'b.example'] });
    const kept = saveRuleSet(policy, form({ id: 'study', type: 'http', url: 'https://x.example/y', format: 'text' }));
    expect(kept.rule_sets[1]).toEqual({ id: 'study', type: 'http', behavior: 'domain', url: 'https://x.example/y', format: 'text', interval: 600 });
    expect(saveRuleSet(policy, form({ type: 'http', url: 'https://x.example/z' })).rule_sets.at(-1)?.interval).toBe(3600);
  });

  test('the built-in sets come first, a saved copy in their place, then the others with their users', () => {
    const rows = ruleSetRows(policy);
    expect(rows.map((r) => `${r.set.id}:${r.builtIn}:${r.inDraft}`)).toEqual([
      'claude-code-domains:true:false', 'claude-code-extra:true:false', 'claude-code-network:true:false', 'ntp-common:true:true',
      'games:false:true', 'study:false:true',
    ]);
    const study = rows.find((r) => r.set.id === 'study')!;
    expect(study.usedByTemplates).toEqual(['school']);
    expect(ruleSetInUse(study)).toBe(true);
    expect(rows.find((r) => r.set.id === 'games')!.usedByProfiles).toEqual(['kid-policy']);
    expect(ruleSetInUse(rows[0])).toBe(false);
  });
});

describe('templates', () => {
  test.each([
    [{ id: '', ruleSets: ['games'] }, false, '请填写分流模版名称。'],
    [{ id: 'school', ruleSets: ['games'] }, false, '已经存在同名分流模版。'],
    [{ id: 'claude-code', ruleSets: ['games'] }, false, '已经存在同名分流模版。'],
    [{ id: 'school', ruleSets: [] }, true, '至少选择一个规则集。'],
    [{ id: 'school', ruleSets: ['games'] }, true, ''],
  ])('form %o (editing %s) gives %j', (form, editing, message) => {
    expect(validateTemplate(form, policy, editing)).toBe(message);
  });

  test('saving copies the built-in sets it uses and keeps what else the template carries', () => {
    const next = saveTemplate(policy, { id: 'school', ruleSets: ['study', 'claude-code-network'] });
    expect(next.templates[0]).toMatchObject({ id: 'school', rule_sets: ['study', 'claude-code-network'], default_policies: ['HK'], on_unsupported: 'fallthrough' });
    expect(next.rule_sets.map((s) => s.id)).toContain('claude-code-network');
    expect(templateInUse(next, 'school')).toBe(true);
    expect(templateInUse(saveTemplate(policy, { id: 'fresh', ruleSets: ['games'] }), 'fresh')).toBe(false);
  });
});
