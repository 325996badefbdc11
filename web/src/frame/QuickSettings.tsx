// The quick settings behind the sidebar's status button.
import { useState, type FormEvent } from 'react';
import { callDesktop, isDesktop } from '../desktop';
import { translate } from '../i18n';
import { authenticationRequiredEvent } from '../release/api';
import type { Theme, ThemePreference } from '../release/theme';
import { isRemoteLanBrowser, isValidLanPassword, lanClient, lanErrorText, lanPasswordInputLimit } from '../select/lan';
import { LanguageSelect } from '../select/LanguageSelect';
import type { LanguagePreferenceController } from '../select/languagePreference';
import { Switch } from '../select/Switch';
import type { Overview } from './types';

interface QuickSettingsProps {
  overview: Overview | null;
  sleepSwitching: boolean;
  onSleepToggle: (enabled: boolean) => void;
  language: LanguagePreferenceController;
  onLanguageChanged: () => void;
  theme: Theme;
  setTheme: (value: ThemePreference) => void;
  onError: (message: string) => void;
}

function LanAccountControls({ onError }: { onError: (message: string) => void }) {
  const [open, setOpen] = useState(false);
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [confirm, setConfirm] = useState('');
  const [error, setError] = useState('');
  const [saving, setSaving] = useState(false);

  const save = async (event: FormEvent) => {
    event.preventDefault();
    setError('');
    const clear = () => {
      setCurrent('');
      setNext('');
      setConfirm('');
    };
    if (!isValidLanPassword(next)) {
      setError(lanErrorText('password_invalid'));
      clear();
      return;
    }
    if (next !== confirm) {
      setError(translate('两次输入的密码不一致。'));
      clear();
      return;
    }
    setSaving(true);
    try {
      await lanClient.changePassword(current, next);
      window.dispatchEvent(new Event(authenticationRequiredEvent));
    } catch (e) {
      setError(lanErrorText(e));
    } finally {
      clear();
      setSaving(false);
    }
  };

  const logout = async () => {
    try {
      await lanClient.logout();
      window.dispatchEvent(new Event(authenticationRequiredEvent));
    } catch (e) {
      onError(lanErrorText(e));
    }
  };

  return (
    <div className="quick-group">
      <button type="button" className="nb-button" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {translate('修改管理密码')}
      </button>
      {open && (
        <form className="quick-form" onSubmit={save}>
          {([
            ['当前密码', current, setCurrent, 'current-password'],
            ['新管理密码', next, setNext, 'new-password'],
            ['确认新密码', confirm, setConfirm, 'new-password'],
          ] as const).map(([label, value, set, autoComplete]) => (
            <label key={label} className="nb-field">
              <span>{translate(label)}</span>
              <input type="password" autoComplete={autoComplete} maxLength={lanPasswordInputLimit} value={value} onChange={(e) => set(e.target.value)} />
            </label>
          ))}
          <p className="nb-muted quick-hint">{translate('修改后所有局域网浏览器需要重新登录。')}</p>
          {error && <p className="nb-error-text" role="alert">{error}</p>}
          <button type="submit" className="nb-button primary" disabled={saving}>
            {saving ? translate('正在保存…') : translate('保存密码')}
          </button>
        </form>
      )}
      <button type="button" className="nb-button" onClick={() => void logout()}>
        {translate('退出登录')}
      </button>
    </div>
  );
}

export function QuickSettings({ overview, sleepSwitching, onSleepToggle, language, onLanguageChanged, theme, setTheme, onError }: QuickSettingsProps) {
  const sleep = overview?.sleep_prevention;
  const active = Boolean(sleep?.active);
  const openSettings = () => {
    callDesktop('show-settings').catch((e: unknown) => onError(e instanceof Error ? e.message : String(e)));
  };
  return (
    <div className="quick-settings" role="group" aria-label={translate('快速设置')}>
      <div className="quick-row" title={translate('合盖运行会增加耗电和发热，请保持 Mac 接通电源并注意散热。')}>
        <div>
          <div>{translate('合盖保持运行')}</div>
          <small className="nb-muted">{active ? translate('系统睡眠已临时禁用') : translate('默认关闭 · 本次运行有效')}</small>
          {sleep?.error && <small className="nb-error-text">{sleep.error}</small>}
        </div>
        <Switch label={translate('合盖保持运行')} checked={active} disabled={!overview || sleepSwitching} onChange={onSleepToggle} />
      </div>
      <div className="quick-row">
        <span>{translate('界面语言')}</span>
        <LanguageSelect
          language={language}
          onChange={(value) => {
            void language.changeLanguage(value).then((changed) => {
              if (changed) onLanguageChanged();
            });
          }}
        />
      </div>
      <div className="quick-row">
        <span>{translate('深色模式')}</span>
        <Switch label={translate('深色模式')} checked={theme === 'dark'} onChange={(dark) => setTheme(dark ? 'dark' : 'light')} />
      </div>
      {isDesktop() && (
        <button type="button" className="nb-button quick-settings-link" onClick={openSettings}>
          {translate('设置…')} <kbd>⌘,</kbd>
        </button>
      )}
      {isRemoteLanBrowser() && <LanAccountControls onError={onError} />}
    </div>
  );
}
