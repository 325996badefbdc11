// The "show at login" switch of the settings window and the menu-bar menu. It stays off limits
// while the login item's state is unknown or unavailable, or a change is still under way.
import { translate } from '../i18n';
import { Switch } from '../select/Switch';
import { loginEnabled, type DesktopUtilities } from './useDesktopUtilities';

export function LoginSwitch({ utilities }: { utilities: DesktopUtilities }) {
  const login = utilities.state?.login;
  return (
    <Switch
      label={translate('登录时显示')}
      checked={loginEnabled(login)}
      disabled={!login || utilities.busy || login.state === 'unavailable'}
      onChange={(enabled) => void utilities.changeLogin(enabled)}
    />
  );
}
