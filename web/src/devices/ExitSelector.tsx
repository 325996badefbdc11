// One applied exit group as a summary button that opens into its candidates: search, health, a
// test of every probeable candidate, and the switch itself. Used by device slots, the Mac's global
// group and the policies page.
import { useEffect, useId, useMemo, useState } from 'react';
import { translate } from '../i18n';
import { healthText, healthTone } from './health';
import { displayName, switchable, type HealthProxy, type TailscaleRecord } from './model';

export interface ExitGroup {
  name: string;
  type?: string;
  selected?: string;
  options?: string[] | null;
}

export interface HealthSnapshot {
  test_url?: string;
  proxies?: HealthProxy[] | null;
}

interface Props {
  title: string;
  group: ExitGroup;
  health: HealthSnapshot | null;
  tailscale?: TailscaleRecord | null;
  testing: ReadonlySet<string>;
  // The exit a name currently resolves to, following selected members of nested groups.
  resolve?: (name: string) => string[];
  onSelect: (policy: string) => Promise<void>;
  onTest: (names: string[]) => void;
  onAddCandidate?: () => void;
  disabledReason?: string;
}

export function ExitSelector({ title, group, health, tailscale, testing, resolve, onSelect, onTest, onAddCandidate, disabledReason }: Props) {
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState('');
  const [switching, setSwitching] = useState('');
  const [failure, setFailure] = useState('');
  const listID = useId();
  const options = group.options ?? [];
  const canSwitch = switchable(group.type) && !disabledReason;
  const proxies = health?.proxies ?? [];
  const record = (name: string) => proxies.find((p) => p.name === name);
  const shown = (name: string) => displayName(name, health, tailscale);
  const probeable = options.filter((o) => record(o)?.probeable);
  const anyTesting = probeable.some((o) => testing.has(o));

  useEffect(() => {
    if (!open) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape' && !switching) setOpen(false);
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [open, switching]);

  const filtered = useMemo(() => {
    const q = query.trim().toLowerCase();
    if (!q) return options;
    return options.filter((o) => o.toLowerCase().includes(q) || shown(o).toLowerCase().includes(q));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [options, query, health, tailscale]);

  const selected = group.selected ?? '';
  const chain = selected && resolve ? resolve(selected) : [];
  const resolved = chain.length > 0 ? chain[chain.length - 1] : '';
  const selectedHealth = record(resolved || selected);

  const choose = async (policy: string) => {
    if (!canSwitch || switching || policy === selected) return;
    setSwitching(policy);
    setFailure('');
    try {
      await onSelect(policy);
      setOpen(false);
    } catch (error) {
      setFailure(error instanceof Error ? error.message : String(error));
    } finally {
      setSwitching('');
    }
  };

  return (
    <div className={`exit-selector${open ? ' open' : ''}`}>
      <button type="button" className="exit-summary" aria-expanded={open} aria-controls={listID} onClick={() => setOpen((o) => !o)}>
        <span className="exit-title">{title}</span>
        <strong>{selected ? shown(selected) : translate('未选择')}</strong>
        {resolved && resolved !== selected && (
          <small className="nb-muted">{translate('当前链路')} → {shown(resolved)}</small>
        )}
        <span className={`health tone-${healthTone(selectedHealth, testing.has(resolved || selected))}`}>
          {healthText(selectedHealth, testing.has(resolved || selected))}
        </span>
      </button>
      {open && (
        <div className="exit-options" id={listID}>
          {disabledReason && <p className="nb-muted">{translate(disabledReason)}</p>}
          {!switchable(group.type) && <p className="nb-muted">{translate('这是自动策略组，候选仅供查看，不能手动选择。')}</p>}
          <div className="exit-tools">
            <input
              className="nb-input"
              type="search"
              value={query}
              placeholder={translate('搜索出口')}
              aria-label={translate('搜索出口')}
              onChange={(e) => setQuery(e.target.value)}
            />
            <button type="button" className="nb-button" disabled={probeable.length === 0 || anyTesting} onClick={() => onTest(probeable)}>
              {translate('检测候选')}
            </button>
            {onAddCandidate && (
              <button type="button" className="nb-button" onClick={onAddCandidate}>{translate('新增出口候选')}</button>
            )}
          </div>
          <ul className="exit-list">
            {filtered.map((option) => {
              const h = record(option);
              const isTesting = testing.has(option);
              return (
                <li key={option}>
                  <button
                    type="button"
                    className={`exit-option${option === selected ? ' selected' : ''}`}
                    aria-pressed={option === selected}
                    disabled={!canSwitch || Boolean(switching)}
                    onClick={() => void choose(option)}
                  >
                    <span className="exit-name">{shown(option)}</span>
                    {h?.type && <span className="chip">{h.type}</span>}
                    {h?.udp && <span className="chip">UDP</span>}
                    <span className={`health tone-${healthTone(h, isTesting)}`}>
                      {switching === option ? translate('正在切换…') : healthText(h, isTesting)}
                    </span>
                  </button>
                </li>
              );
            })}
          </ul>
          {failure && <p className="nb-error-text" role="alert">{failure}</p>}
        </div>
      )}
    </div>
  );
}

// Follows a name through the selected members of nested groups, stopping at a loop.
export function resolveChain(groups: readonly ExitGroup[], name: string): string[] {
  const byName = new Map(groups.map((g) => [g.name, g]));
  const chain = [name];
  let current = byName.get(name);
  while (current?.selected && !chain.includes(current.selected) && chain.length < 16) {
    chain.push(current.selected);
    current = byName.get(current.selected);
  }
  return chain;
}
