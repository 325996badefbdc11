// The desktop settings window. Its sections arrive with the desktop application; until then the
// window says so instead of staying blank.
import { translate } from './i18n';
import { useTheme } from './release/theme';
import { useDesktopUtilities } from './desktopUtilities/useDesktopUtilities';
import './select/Select.css';
import './SettingsApp.css';

export function SettingsApp() {
  useTheme();
  useDesktopUtilities();
  return (
    <main className="settings-window">
      <h1>{translate('设置')}</h1>
      <p className="nb-muted">{translate('此页面尚未开放，敬请期待。')}</p>
    </main>
  );
}
