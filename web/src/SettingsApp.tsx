// The desktop settings window: interface language and appearance, the login item, lid-closed
// operation, LAN management with its password and QR code, updates, the two quits and the
// uninstall. Desktop things go through the bridge; LAN access and UI preferences through the API.
import { useEffect, useRef, useState } from 'react';
import { pollWhileActive } from './activity';
import { callDesktop, copyText } from './desktop';
import { canQuitFully } from './desktopUtilities/menuStatus';
import { LanSection } from './desktopUtilities/LanSection';
import { LoginSwitch } from './desktopUtilities/LoginSwitch';
import { loginHint, newerVersionKnown, uninstallHint, useDesktopUtilities } from './desktopUtilities/useDesktopUtilities';
import { useMenuStatus } from './desktopUtilities/useMenuStatus';
import { translate } from './i18n';
import { api } from './release/api';
import { useTheme, type ThemePreference } from './release/theme';
import { appVersion, versionLabel } from './release/version';
import { LanguageSelect } from './select/LanguageSelect';
import { useLanguagePreference } from './select/languagePreference';
import { Select } from './select/Select';
import { Switch } from './select/Switch';
import './select/Select.css';
import './SettingsApp.css';

const projectLinks = {
  repository: 'https://github.com/nimbrel/nimbrel',
  documentation: 'https://github.com/nimbrel/nimbrel/wiki',
};

export function SettingsApp() {
  const [theme, , themePreference, setThemePreference] = useTheme();
  const utilities = useDesktopUtilities();
  const menu = useMenuStatus({ interval: 3000, refresh: true });
  const [message, setMessage] = useState('');
  const language = useLanguagePreference(setMessage, false);
  const languageRefresh = useRef(language.beginLanguageRefresh);
  languageRefresh.current = language.beginLanguageRefresh;

  // The language follows the service's stored choice, so a change in another window lands here.
  useEffect(
    () =>
      pollWhileActive(async () => {
        const adopt = languageRefresh.current();
        try {
          adopt((await api.uiPreferences()).language);
        } catch {
          // Read again on the next tick.
        }
      }, 3000),
    [],
  );

  useEffect(() => {
    callDesktop('settings-appearance', { theme }).catch(() => undefined);
  }, [theme]);

  const snapshot = menu.snapshot;
  const sleep = snapshot.status?.sleep_prevention;
  const login = utilities.state?.login;
  const update = utilities.state?.update;
  const hint = loginHint(login);
  const fullQuit = canQuitFully(snapshot);
  const uninstallAllowed = snapshot.can_uninstall && utilities.state?.uninstall === 'available';
  const themeOptions = [
    { value: 'system' as ThemePreference, label: translate('跟随系统') },
    { value: 'light' as ThemePreference, label: translate('浅色模式') },
    { value: 'dark' as ThemePreference, label: translate('深色模式') },
  ];

  return (
    <main className="settings-window">
      <header className="settings-header">
        <img src="/nimbrel-icon.png" alt="" width={48} height={48} />
        <div>
          <h1>{translate('Nimbrel 设置')}</h1>
          <p className="nb-muted">{translate('桌面 App、界面与局域网管理的偏好设置。')}</p>
          <p className="settings-links">
            <a href={projectLinks.repository} onClick={(e) => { e.preventDefault(); void utilities.openLink('open-external', { url: projectLinks.repository }); }}>
              {translate('项目主页')}
            </a>
            <a href={projectLinks.documentation} onClick={(e) => { e.preventDefault(); void utilities.openLink('open-external', { url: projectLinks.documentation }); }}>
              {translate('使用文档')}
            </a>
          </p>
        </div>
      </header>
      {(message || utilities.error || menu.error) && (
        <p className="nb-error-text settings-alert" role="alert">{message || utilities.error || menu.error}</p>
      )}

      <section className="settings-section" aria-labelledby="settings-interface">
        <h2 id="settings-interface">{translate('界面')}</h2>
        <div className="settings-row">
          <span>{translate('界面语言')}</span>
          <LanguageSelect
            language={language}
            onChange={(value) => {
              setMessage('');
              void language.changeLanguage(value);
            }}
          />
        </div>
        {language.changing && <p className="nb-muted settings-note">{translate('正在保存语言…')}</p>}
        <div className="settings-row">
          <span>{translate('外观')}</span>
          <Select label={translate('外观')} value={themePreference} options={themeOptions} onChange={setThemePreference} />
        </div>
      </section>

      <section className="settings-section" aria-labelledby="settings-run">
        <h2 id="settings-run">{translate('运行偏好')}</h2>
        <div className="settings-row">
          <div>
            <div>{translate('登录时显示')}</div>
            {hint && <small className={login?.failed ? 'nb-error-text' : 'nb-muted'}>{hint.text}</small>}
            {hint?.settings && (
              <button type="button" className="nb-button settings-inline" onClick={() => void utilities.openLink('login-settings')}>
                {translate('打开登录项设置')}
              </button>
            )}
          </div>
          <LoginSwitch utilities={utilities} />
        </div>
        <div className="settings-row">
          <div>
            <div>{translate('合盖保持运行')}</div>
            {sleep?.active && <small className="nb-muted">{translate('合盖运行会增加耗电和发热，请保持 Mac 接通电源并注意散热。')}</small>}
            {sleep?.error && <small className="nb-error-text">{sleep.error}</small>}
          </div>
          <Switch
            label={translate('合盖保持运行')}
            checked={Boolean(sleep?.active)}
            disabled={!sleep || menu.sleepBusy}
            onChange={(enabled) => void menu.changeSleep(enabled)}
          />
        </div>
      </section>

      <LanSection onCopy={copyText} />

      <section className="settings-section" aria-labelledby="settings-update">
        <h2 id="settings-update">{translate('软件更新')}</h2>
        <div className="settings-row">
          <span>{translate('当前版本 {{version}}', { version: versionLabel(update?.current || appVersion) })}</span>
          <button type="button" className="nb-button" disabled={utilities.checking} onClick={() => void utilities.check()}>
            {utilities.checking ? translate('正在检查…') : translate('检查更新')}
          </button>
        </div>
        {update?.failed && <p className="nb-error-text settings-note">{translate('无法检查更新，请稍后重试。')}</p>}
        {!update?.failed && newerVersionKnown(update) && (
          <button type="button" className="nb-button primary" onClick={() => void utilities.openLink('open-external', { url: update?.url })}>
            {translate('打开稳定版 {{version}} 下载页', { version: update?.version ?? '' })}
          </button>
        )}
        {!update?.failed && !newerVersionKnown(update) && update?.checked && (
          <p className="nb-muted settings-note">{translate('没有更新的稳定版')}</p>
        )}
      </section>

      <section className="settings-section" aria-labelledby="settings-quit">
        <h2 id="settings-quit">{translate('退出与卸载')}</h2>
        <div className="settings-actions">
          <button type="button" className="nb-button" disabled={menu.lifecycleBusy} onClick={() => void menu.quit(false)}>
            {translate('只退出桌面 App…')}
          </button>
          <button type="button" className="nb-button" disabled={menu.lifecycleBusy || !fullQuit} onClick={() => void menu.quit(true)}>
            {translate('退出 Nimbrel…')}
          </button>
          <button type="button" className="nb-button danger" disabled={utilities.busy || !uninstallAllowed} onClick={() => void utilities.uninstall()}>
            {translate('卸载 Nimbrel…')}
          </button>
        </div>
        {!fullQuit && (
          <p className="nb-muted settings-note">
            {snapshot.status ? translate('请先在网络设置中停止网关并完成恢复。') : translate('状态暂不可用。后台连接恢复后会自动更新。')}
          </p>
        )}
        <p className="nb-muted settings-note">{uninstallHint(utilities.state?.uninstall ?? '', uninstallAllowed)}</p>
      </section>
    </main>
  );
}
