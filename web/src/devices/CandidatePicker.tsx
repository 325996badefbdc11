// A list of exit candidates as chips, with a search box that suggests the ones not chosen yet.
import { useId, useState } from 'react';
import { translate } from '../i18n';
import { addCandidate, removeCandidate } from './rules';

interface Props {
  label: string;
  value: string[];
  offered: string[];
  shown: (name: string) => string;
  onChange: (next: string[]) => void;
  inputID?: string;
}

export function CandidatePicker({ label, value, offered, shown, onChange, inputID }: Props) {
  const [typed, setTyped] = useState('');
  const listID = useId();
  const remaining = offered.filter((o) => !value.includes(o));
  const add = () => {
    const next = addCandidate(value, offered, typed);
    if (next.length !== value.length) {
      onChange(next);
      setTyped('');
    }
  };
  return (
    <div className="candidate-picker" role="group" aria-label={label}>
      <ul className="chips">
        {value.map((name) => (
          <li key={name} className="chip">
            {shown(name)}
            <button
              type="button"
              className="chip-remove"
              aria-label={translate('移除 {{name}}', { name: shown(name) })}
              title={value.length <= 1 ? translate('至少保留一个出口') : undefined}
              disabled={value.length <= 1 && value.includes(name)}
              onClick={() => onChange(removeCandidate(value, name))}
            >
              ×
            </button>
          </li>
        ))}
      </ul>
      <div className="candidate-add">
        <input
          id={inputID}
          className="nb-input"
          list={listID}
          value={typed}
          placeholder={translate('搜索出口候选')}
          aria-label={translate('搜索出口候选')}
          onChange={(e) => setTyped(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              add();
            }
          }}
        />
        <datalist id={listID}>
          {remaining.map((name) => (
            <option key={name} value={name}>{shown(name)}</option>
          ))}
        </datalist>
        <button type="button" className="nb-button" disabled={!offered.includes(typed.trim()) || value.includes(typed.trim())} onClick={add}>
          {translate('添加')}
        </button>
      </div>
    </div>
  );
}
