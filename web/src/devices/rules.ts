// Device rules, the shared rule sets and templates, and the built-in example library. Every edit
// returns a new draft; nothing here talks to the control service.
import { clonePolicy, ownProfileID, uniqueName, type DeviceRule, type PolicySet, type Profile, type RuleMatch, type RuleSet, type Template } from './model';

// A community example, not the service's own list: kept as a fixed snapshot so that a saved policy
// does not change under the user's feet.
export const builtInSnapshotDate = '2026-08-22';
export const builtInSourceURL = 'https://docs.anthropic.com/en/docs/claude-code/network-config';
export const builtInTemplateID = 'claude-code';
export const builtInTemplateName = 'Claude Code';

export const builtInRuleSets: readonly RuleSet[] = [
  {
    id: 'claude-code-domains',
    type: 'inline',
    behavior: 'classical',
    payload: ['DOMAIN-SUFFIX,anthropic.com', 'DOMAIN-SUFFIX,claude.ai', 'DOMAIN-SUFFIX,claude.com', 'DOMAIN-SUFFIX,claudeusercontent.com'],
  },
  {
    id: 'claude-code-extra',
    type: 'inline',
    behavior: 'classical',
    payload: ['DOMAIN-SUFFIX,statsig.com', 'DOMAIN-SUFFIX,statsigapi.net', 'DOMAIN-SUFFIX,sentry.io', 'DOMAIN-SUFFIX,intercom.io', 'DOMAIN-SUFFIX,intercomcdn.com'],
  },
  {
    id: 'claude-code-network',
    type: 'inline',
    behavior: 'classical',
    payload: ['IP-CIDR,160.79.104.0/23,no-resolve', 'IP-CIDR6,2607:6bc0::/48,no-resolve', 'IP-ASN,399358,no-resolve'],
  },
  { id: 'ntp-common', type: 'inline', behavior: 'classical', payload: ['DST-PORT,123'] },
];

export const builtInTemplate: Template = { id: builtInTemplateID, rule_sets: builtInRuleSets.map((s) => s.id) };

const builtInSet = (id: string) => builtInRuleSets.find((s) => s.id === id);
export const isBuiltInRuleSet = (id: string) => builtInSet(id) !== undefined;

// ---- Rule sets -----------------------------------------------------------------------------------

export interface RuleSetRow {
  set: RuleSet;
  builtIn: boolean;
  // In the draft (a built-in set not yet used by any device is only an example).
  inDraft: boolean;
  usedByTemplates: string[];
  usedByProfiles: string[];
}

function ruleSetUsers(policy: PolicySet, id: string) {
  const templates = policy.templates.filter((t) => (t.rule_sets ?? []).includes(id)).map((t) => t.id);
  const profiles = policy.profiles
    .filter((p) => [...(p.rules ?? [])].some((r) => (r.match.rule_sets ?? []).includes(id)))
    .map((p) => p.id);
  return { templates, profiles };
}

export function ruleSetRows(policy: PolicySet): RuleSetRow[] {
  const rows: RuleSetRow[] = [];
  for (const builtIn of builtInRuleSets) {
    const saved = policy.rule_sets.find((s) => s.id === builtIn.id);
    const users = ruleSetUsers(policy, builtIn.id);
    rows.push({ set: saved ?? builtIn, builtIn: true, inDraft: saved !== undefined, usedByTemplates: users.templates, usedByProfiles: users.profiles });
  }
  for (const set of policy.rule_sets) {
    if (isBuiltInRuleSet(set.id)) continue;
    const users = ruleSetUsers(policy, set.id);
    rows.push({ set, builtIn: false, inDraft: true, usedByTemplates: users.templates, usedByProfiles: users.profiles });
  }
  return rows;
}

export const ruleSetInUse = (row: RuleSetRow) => row.usedByTemplates.length > 0 || row.usedByProfiles.length > 0;

export interface RuleSetForm {
  id: string;
  type: 'inline' | 'http';
  behavior: 'domain' | 'ipcidr' | 'classical';
  lines: string;
  url: string;
  format: 'yaml' | 'text' | 'mrs';
}

export const ruleSetLines = (text: string) => text.split('\n').map((l) => l.trim()).filter(Boolean);

export function validateRuleSet(form: RuleSetForm, policy: PolicySet, editing: boolean): string {
  const id = form.id.trim();
  if (!id) return '请填写规则集名称。';
  if (!editing && (policy.rule_sets.some((s) => s.id === id) || isBuiltInRuleSet(id))) return '已经存在同名规则集。';
  if (form.type === 'inline' && ruleSetLines(form.lines).length === 0) return '内联规则集至少需要一条规则。';
  if (form.type === 'http' && !/^https?:\/\/\S+$/i.test(form.url.trim())) return '请填写有效的 HTTP 或 HTTPS 来源。';
  return '';
}

export function saveRuleSet(draft: PolicySet, form: RuleSetForm): PolicySet {
  const next = clonePolicy(draft);
  const id = form.id.trim();
  const previous = next.rule_sets.find((s) => s.id === id);
  const set: RuleSet = form.type === 'inline'
    ? { id, type: 'inline', behavior: form.behavior, payload: ruleSetLines(form.lines) }
    : { id, type: 'http', behavior: form.behavior, url: form.url.trim(), format: form.format, interval: previous?.interval || 3600 };
  const index = next.rule_sets.findIndex((s) => s.id === id);
  if (index >= 0) next.rule_sets[index] = set;
  else next.rule_sets.push(set);
  return next;
}

export function removeRuleSet(draft: PolicySet, id: string): PolicySet {
  const next = clonePolicy(draft);
  next.rule_sets = next.rule_sets.filter((s) => s.id !== id);
  return next;
}

// Copies the built-in sets among `ids` that the draft does not have yet.
function withBuiltInSets(next: PolicySet, ids: readonly string[]): void {
  for (const id of ids) {
    const builtIn = builtInSet(id);
    if (builtIn && !next.rule_sets.some((s) => s.id === id)) next.rule_sets.push(structuredClone(builtIn));
  }
}

// ---- Templates -----------------------------------------------------------------------------------

export interface TemplateForm {
  id: string;
  ruleSets: string[];
}

export function validateTemplate(form: TemplateForm, policy: PolicySet, editing: boolean): string {
  const id = form.id.trim();
  if (!id) return '请填写分流模版名称。';
  if (!editing && (policy.templates.some((t) => t.id === id) || id === builtInTemplateID)) return '已经存在同名分流模版。';
  if (form.ruleSets.length === 0) return '至少选择一个规则集。';
  return '';
}

// Only the rule sets are written: whatever else a template carries stays as it was.
export function saveTemplate(draft: PolicySet, form: TemplateForm): PolicySet {
  const next = clonePolicy(draft);
  const id = form.id.trim();
  withBuiltInSets(next, form.ruleSets);
  const index = next.templates.findIndex((t) => t.id === id);
  if (index >= 0) next.templates[index] = { ...next.templates[index], rule_sets: [...form.ruleSets] };
  else next.templates.push({ id, rule_sets: [...form.ruleSets] });
  return next;
}

export const templateInUse = (policy: PolicySet, id: string) =>
  policy.profiles.some((p) => p.template === id || (p.rules ?? []).some((r) => r.match.template === id));

export function removeTemplate(draft: PolicySet, id: string): PolicySet {
  const next = clonePolicy(draft);
  next.templates = next.templates.filter((t) => t.id !== id);
  return next;
}

export function templateUsage(policy: PolicySet, id: string): number {
  const profiles = new Set(policy.profiles.filter((p) => p.template === id || (p.rules ?? []).some((r) => r.match.template === id)).map((p) => p.id));
  return policy.devices.filter((d) => profiles.has(d.profile)).length;
}

// ---- Profiles and device rules -------------------------------------------------------------------

export interface EffectiveProfile {
  default_policies: string[];
  on_unsupported: string;
  rules: DeviceRule[];
  // How many of the rules come from the template (they come first and are not edited here).
  templateRules: number;
}

export function effectiveProfile(policy: PolicySet, profileID: string): EffectiveProfile {
  const profile = policy.profiles.find((p) => p.id === profileID);
  if (!profile) return { default_policies: ['DIRECT'], on_unsupported: '', rules: [], templateRules: 0 };
  const template = profile.template ? policy.templates.find((t) => t.id === profile.template) : undefined;
  const fromTemplate = template?.rules ?? [];
  const own = profile.default_policies ?? [];
  return {
    default_policies: own.length > 0 ? own : [...(template?.default_policies ?? [])],
    on_unsupported: profile.on_unsupported || template?.on_unsupported || '',
    rules: [...fromTemplate, ...(profile.rules ?? [])],
    templateRules: fromTemplate.length,
  };
}

// Before the rules of one device change, it gets a profile of its own: a profile shared with other
// devices, or built on a template, is copied (template rules and defaults folded in), so no other
// device changes with it.
export function ensureOwnProfile(draft: PolicySet, deviceID: string): { policy: PolicySet; profile: Profile } {
  const next = clonePolicy(draft);
  const device = next.devices.find((d) => d.id === deviceID);
  if (!device) throw new Error(`unknown device ${deviceID}`);
  const current = next.profiles.find((p) => p.id === device.profile);
  const shared = next.devices.filter((d) => d.profile === device.profile).length > 1;
  if (current && !shared && !current.template) return { policy: next, profile: current };
  const resolved = effectiveProfile(next, device.profile);
  const copy: Profile = {
    id: ownProfileID(device.id, next),
    default_policies: resolved.default_policies.length > 0 ? resolved.default_policies : ['DIRECT'],
    on_unsupported: resolved.on_unsupported || 'reject',
    rules: structuredClone(resolved.rules),
  };
  if (current && !shared) {
    // Nobody else uses the old one: replace it rather than leave an orphan behind.
    Object.assign(current, { ...copy, id: current.id });
    delete current.template;
    return { policy: next, profile: current };
  }
  next.profiles.push(copy);
  device.profile = copy.id;
  return { policy: next, profile: copy };
}

export function nextRuleID(rules: readonly DeviceRule[]): string {
  const taken = new Set(rules.map((r) => r.id));
  for (let n = 1; ; n++) if (!taken.has(`rule-${n}`)) return `rule-${n}`;
}

export interface RuleForm {
  // The rule being edited; empty for a new one.
  id: string;
  matchKind: 'template' | 'rule_set';
  target: string;
  exitKind: 'fixed' | 'selector';
  candidates: string[];
  // The older match forms of an edited rule survive the edit.
  keep?: Pick<RuleMatch, 'domains' | 'ip_cidrs' | 'protocols' | 'ports'>;
  onUnsupported?: string;
}

export function validateRule(form: RuleForm): string {
  if (!form.target) return form.matchKind === 'template' ? '请选择分流模版。' : '请选择规则集。';
  if (form.candidates.length === 0) return form.exitKind === 'selector' ? '独立 Selector 至少需要一个出口候选。' : '请选择出口。';
  return '';
}

function ruleFromForm(form: RuleForm, id: string): DeviceRule {
  const match: RuleMatch = { ...(form.keep ?? {}) };
  if (form.matchKind === 'template') match.template = form.target;
  else match.rule_sets = [form.target];
  const rule: DeviceRule = { id, match };
  if (form.exitKind === 'fixed') rule.action = form.candidates[0];
  else rule.policies = [...form.candidates];
  rule.on_unsupported = form.onUnsupported || 'reject';
  return rule;
}

// Adds or replaces a device rule; the built-in template or sets it names come into the draft with it.
export function saveDeviceRule(draft: PolicySet, deviceID: string, form: RuleForm): PolicySet {
  const { policy, profile } = ensureOwnProfile(draft, deviceID);
  if (form.matchKind === 'template' && form.target === builtInTemplateID && !policy.templates.some((t) => t.id === builtInTemplateID)) {
    withBuiltInSets(policy, builtInTemplate.rule_sets ?? []);
    policy.templates.push(structuredClone(builtInTemplate));
  }
  if (form.matchKind === 'rule_set') withBuiltInSets(policy, [form.target]);
  const rules = profile.rules ?? (profile.rules = []);
  const index = form.id ? rules.findIndex((r) => r.id === form.id) : -1;
  if (index >= 0) rules[index] = ruleFromForm(form, form.id);
  else rules.push(ruleFromForm(form, nextRuleID(rules)));
  return policy;
}

export function removeDeviceRule(draft: PolicySet, deviceID: string, ruleID: string): PolicySet {
  const { policy, profile } = ensureOwnProfile(draft, deviceID);
  profile.rules = (profile.rules ?? []).filter((r) => r.id !== ruleID);
  return policy;
}

export function moveDeviceRule(draft: PolicySet, deviceID: string, ruleID: string, step: -1 | 1): PolicySet {
  const { policy, profile } = ensureOwnProfile(draft, deviceID);
  const rules = profile.rules ?? [];
  const from = rules.findIndex((r) => r.id === ruleID);
  const to = from + step;
  if (from < 0 || to < 0 || to >= rules.length) return policy;
  [rules[from], rules[to]] = [rules[to], rules[from]];
  return policy;
}

export function setDefaultPolicies(draft: PolicySet, deviceID: string, candidates: string[]): PolicySet {
  const { policy, profile } = ensureOwnProfile(draft, deviceID);
  profile.default_policies = [...candidates];
  return policy;
}

export function ruleForm(rule: DeviceRule | undefined): RuleForm {
  if (!rule) return { id: '', matchKind: 'template', target: '', exitKind: 'fixed', candidates: [] };
  const { template, rule_sets: sets, ...keep } = rule.match;
  const policies = rule.policies ?? [];
  return {
    id: rule.id,
    matchKind: template ? 'template' : 'rule_set',
    target: template || sets?.[0] || '',
    exitKind: policies.length > 0 ? 'selector' : 'fixed',
    candidates: policies.length > 0 ? [...policies] : rule.action ? [rule.action] : [],
    keep,
    onUnsupported: rule.on_unsupported,
  };
}

export interface Chip {
  kind: 'template' | 'rule_set' | 'domain' | 'ip_cidr' | 'protocol' | 'port';
  text: string;
}

export function matchChips(match: RuleMatch): Chip[] {
  const chips: Chip[] = [];
  if (match.template) chips.push({ kind: 'template', text: match.template === builtInTemplateID ? builtInTemplateName : match.template });
  for (const s of match.rule_sets ?? []) chips.push({ kind: 'rule_set', text: s });
  for (const d of match.domains ?? []) chips.push({ kind: 'domain', text: d });
  for (const c of match.ip_cidrs ?? []) chips.push({ kind: 'ip_cidr', text: c });
  for (const p of match.protocols ?? []) chips.push({ kind: 'protocol', text: p });
  for (const p of match.ports ?? []) chips.push({ kind: 'port', text: p });
  return chips;
}

// The candidate list keeps at least one exit.
export function removeCandidate(candidates: readonly string[], name: string): string[] {
  if (candidates.length <= 1) return [...candidates];
  return candidates.filter((c) => c !== name);
}

// Only an exact candidate name is added, once.
export function addCandidate(candidates: readonly string[], offered: readonly string[], typed: string): string[] {
  const name = typed.trim();
  if (!offered.includes(name) || candidates.includes(name)) return [...candidates];
  return [...candidates, name];
}

export const freeProfileID = (policy: PolicySet, base: string) => uniqueName(base, new Set(policy.profiles.map((p) => p.id)));
