// The menu-bar panel and its more-actions window. Their content arrives with the desktop
// application; the windows already load and signal readiness.
import { translate } from './i18n';
import { useTheme } from './release/theme';
import { useDesktopUtilities } from './desktopUtilities/useDesktopUtilities';
import './TrayApp.css';

export function TrayApp() {
  useTheme();
  return (
    <main className="tray-panel">
      <strong>Nimbrel</strong>
      <p>{translate('此页面尚未开放，敬请期待。')}</p>
    </main>
  );
}

export function TrayMenuApp() {
  useTheme();
  useDesktopUtilities();
  return (
    <main className="tray-panel">
      <p>{translate('此页面尚未开放，敬请期待。')}</p>
    </main>
  );
}
