// The English table check over a small GUI folder with one fault of each kind.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { checkEnglishTable } from '../scripts/check-i18n.mjs';

let web = '';
afterEach(() => {
  if (web) rmSync(web, { recursive: true, force: true });
  web = '';
});

function fixture(files: Record<string, string>) {
  web = mkdtempSync(join(tmpdir(), 'i18n-check-'));
  for (const [name, text] of Object.entries(files)) {
    mkdirSync(join(web, name, '..'), { recursive: true });
    writeFileSync(join(web, name), text);
  }
  return web;
}

const startup = "export const startupMessages: Record<string, string> = { '总览': 'Overview' };\n";

describe('the English table check', () => {
  it('passes a table that matches its sources, parts and exemptions included', () => {
    const dir = fixture({
      'src/i18n.en.ts': "import { areaMessages } from './i18n/en/area';\nexport const englishMessages: Record<string, string> = {\n  '总览': 'Overview',\n  ...areaMessages,\n};\n",
      'src/i18n/en/area.ts': "export const areaMessages: Record<string, string> = { '已用时 {{seconds}} 秒': 'Elapsed {{seconds}} s', '已用时 {{seconds}} 秒_one': 'Elapsed {{seconds}} s', '总览': 'Overview' };\n",
      'src/i18n.startup.ts': startup,
      'src/page.tsx': [
        "const a = translate('已用时 {{seconds}} 秒', { seconds: 1 });",
        'const b = <h1>总览</h1>;',
        '// i18n-exempt: both languages at once',
        "const c = '无法载入 / Cannot load';",
        "const d = '简体中文';",
      ].join('\n'),
      'src/page.test.tsx': "const e = '只在测试里';\n",
    });
    expect(checkEnglishTable(dir)).toEqual([]);
  });

  it('names every missing, unused, doubled, mismatched and glued text', () => {
    const dir = fixture({
      'src/i18n.en.ts': [
        "import { areaMessages } from './i18n/en/area';",
        'export const englishMessages: Record<string, string> = {',
        "  '总览': 'Overview',",
        "  '旧文字': 'Old text',",
        "  '旧文字 {{count}} 个_one': '{{count}} old text',",
        "  '已用时 {{seconds}} 秒': 'Elapsed {{secs}} s',",
        '  ...areaMessages,',
        '};',
      ].join('\n'),
      'src/i18n/en/area.ts': "export const areaMessages: Record<string, string> = { '总览': 'Summary' };\n",
      'src/i18n.startup.ts': startup,
      'src/page.tsx': [
        "const a = translate('已用时 {{seconds}} 秒', { seconds: 1 });",
        'const b = <p>新文字</p>;',
        'const c = `共 ${n} 台`;',
        "const d = translate('总览');",
      ].join('\n'),
    });
    const faults = checkEnglishTable(dir);
    expect(faults).toEqual([
      "src/i18n.en.ts:6: '已用时 {{seconds}} 秒' and its English text name different {{values}}",
      "src/i18n/en/area.ts:1: '总览' is already defined differently at src/i18n.en.ts:3",
      "src/page.tsx:2: '新文字' has no English entry",
      'src/page.tsx:3: `共 ${n} 台` builds Chinese text around values; use translate with {{names}}',
      "src/i18n.en.ts:4: '旧文字' is not used by any source",
      "src/i18n.en.ts:5: '旧文字 {{count}} 个_one' is not used by any source",
    ]);
  });
});
