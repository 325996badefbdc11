// Text from outside (profile and device names, host names, error messages) reaches the page only as
// text: no source of the GUI may build HTML or code from strings.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { expect, it } from 'vitest';

const forbidden = [/dangerouslySetInnerHTML/, /\.innerHTML\s*=/, /\.outerHTML\s*=/, /insertAdjacentHTML/, /document\.write/, /\beval\(/, /new Function\(/];

it('builds no HTML or code from strings', () => {
  const hits: string[] = [];
  const walk = (dir: string) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else if (/\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name)) {
        const text = readFileSync(path, 'utf8');
        for (const pattern of forbidden) if (pattern.test(text)) hits.push(`${path}: ${pattern}`);
      }
    }
  };
  walk(__dirname);
  expect(hits).toEqual([]);
});
