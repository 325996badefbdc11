// The interface-language choice offered by both the settings window and the frame's quick settings;
// each caller decides what else a choice sets off.
import { languageName, systemLanguage, translate, type LanguagePreference } from '../i18n';
import type { LanguagePreferenceController } from './languagePreference';
import { Select } from './Select';

interface LanguageSelectProps {
  language: LanguagePreferenceController;
  onChange: (value: LanguagePreference) => void;
}

export function LanguageSelect({ language, onChange }: LanguageSelectProps) {
  const options = [
    { value: 'system' as LanguagePreference, label: translate('跟随系统'), hint: translate('系统语言：{{language}}', { language: languageName(systemLanguage()) }) },
    { value: 'zh-Hans' as LanguagePreference, label: '简体中文' },
    { value: 'en' as LanguagePreference, label: 'English' },
  ];
  return <Select label={translate('界面语言')} value={language.preference} options={options} disabled={language.changing} onChange={onChange} />;
}
