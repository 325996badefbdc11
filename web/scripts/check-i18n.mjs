#!/usr/bin/env node
// Checks the English table against the GUI's sources: every Simplified Chinese text written in a
// source file (string literals, template texts and JSX text, outside tests and the tables) must
// have an English entry; every entry must still be used somewhere; an entry keeps the {{names}} of
// its source text; and a source text defined in two parts of the table has the same English in
// both, since the later part would silently win. The table is `englishMessages` of src/i18n.en.ts with every part it
// spreads in (src/i18n/en/<area>.ts), read from the sources, not run.
//
// A text that is deliberately not translated (shown in both languages at once, say) carries the
// comment "i18n-exempt" on its own line or the line above.
//
//   node scripts/check-i18n.mjs [web folder]     exit 0 when clean, 1 with one line per fault
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';

const han = /[\u3400-\u9fff\uf900-\ufaff]/;
// As in src/i18n.ts: the suffix of an English entry for a count of one.
const singularSuffix = '_one';
// A language's own name reads the same in every interface language.
const ownNames = new Set(['简体中文']);
const placeholders = (text) => [...text.matchAll(/\{\{([A-Za-z0-9_]+)\}\}/g)].map((m) => m[1]).sort();

function parse(path, text = readFileSync(path, 'utf8')) {
  return ts.createSourceFile(path, text, ts.ScriptTarget.Latest, true, path.endsWith('x') ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
}

const keyText = (name) => (ts.isStringLiteral(name) || ts.isNoSubstitutionTemplateLiteral(name) || ts.isIdentifier(name) ? name.text : undefined);

// The object literal of `export const <name> = {...}` in a parsed file.
function exportedObject(file, name) {
  for (const statement of file.statements) {
    if (!ts.isVariableStatement(statement)) continue;
    for (const d of statement.declarationList.declarations) {
      if (ts.isIdentifier(d.name) && d.name.text === name && d.initializer && ts.isObjectLiteralExpression(d.initializer)) {
        return d.initializer;
      }
    }
  }
  return undefined;
}

function importedFrom(file, name) {
  for (const statement of file.statements) {
    if (!ts.isImportDeclaration(statement) || !statement.importClause?.namedBindings) continue;
    const bindings = statement.importClause.namedBindings;
    if (!ts.isNamedImports(bindings)) continue;
    for (const element of bindings.elements) {
      if (element.name.text === name) return { module: statement.moduleSpecifier.text, exported: (element.propertyName ?? element.name).text };
    }
  }
  return undefined;
}

function resolveModule(fromPath, module) {
  const base = resolve(dirname(fromPath), module);
  for (const candidate of [base, `${base}.ts`, `${base}.tsx`, join(base, 'index.ts')]) {
    try {
      if (statSync(candidate).isFile()) return candidate;
    } catch {
      // try the next form
    }
  }
  throw new Error(`${fromPath}: cannot resolve ${module}`);
}

// The table's entries in order, each with where it was written; faults of its form go to `faults`.
export function readTable(web, path, name, faults, seenFiles = new Set()) {
  const file = parse(path);
  seenFiles.add(path);
  const object = exportedObject(file, name);
  if (!object) {
    faults.push(`${relative(web, path)}: no exported object ${name}`);
    return [];
  }
  const entries = [];
  for (const property of object.properties) {
    const where = `${relative(web, path)}:${file.getLineAndCharacterOfPosition(property.getStart()).line + 1}`;
    if (ts.isSpreadAssignment(property) && ts.isIdentifier(property.expression)) {
      const from = importedFrom(file, property.expression.text);
      if (!from) {
        faults.push(`${where}: spread ${property.expression.text} is not an imported table`);
        continue;
      }
      entries.push(...readTable(web, resolveModule(path, from.module), from.exported, faults, seenFiles));
      continue;
    }
    if (ts.isPropertyAssignment(property)) {
      const key = keyText(property.name);
      const value = ts.isStringLiteral(property.initializer) || ts.isNoSubstitutionTemplateLiteral(property.initializer)
        ? property.initializer.text
        : undefined;
      if (key !== undefined && value !== undefined) {
        entries.push({ key, value, where });
        continue;
      }
    }
    faults.push(`${where}: entries must be 'source text': 'English text'`);
  }
  return entries;
}

// Every Chinese text written in one source file, with its line.
export function sourceTexts(path, text) {
  const file = parse(path, text);
  const lines = text.split('\n');
  const exempt = (line) => (lines[line] ?? '').includes('i18n-exempt') || (lines[line - 1] ?? '').includes('i18n-exempt');
  const found = [];
  const plain = new Set();
  const visit = (node) => {
    let value;
    if (ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node)) value = node.text;
    else if (ts.isJsxText(node)) value = node.text.trim();
    else if (ts.isTemplateExpression(node)) {
      const parts = [node.head.text, ...node.templateSpans.map((s) => s.literal.text)];
      if (parts.some((p) => han.test(p))) value = node.getText(file);
    }
    if (value !== undefined && !han.test(value) && !ts.isTemplateExpression(node)) plain.add(value);
    if (value !== undefined && han.test(value) && !ownNames.has(value)) {
      const line = file.getLineAndCharacterOfPosition(node.getStart(file)).line;
      if (!exempt(line)) found.push({ text: value, line: line + 1, template: ts.isTemplateExpression(node) });
    }
    ts.forEachChild(node, visit);
  };
  visit(file);
  // Texts without Chinese need no entry, but an entry for one is used when a source writes it.
  found.plain = plain;
  return found;
}

function listSources(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...listSources(path));
    else if (/\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) && !/\.d\.ts$/.test(name)) out.push(path);
  }
  return out;
}

// All faults of a web folder, as lines of text.
export function checkEnglishTable(web) {
  const faults = [];
  const tableFiles = new Set();
  const table = readTable(web, join(web, 'src/i18n.en.ts'), 'englishMessages', faults, tableFiles);
  const startup = readTable(web, join(web, 'src/i18n.startup.ts'), 'startupMessages', faults, tableFiles);
  const english = new Map();
  for (const entry of table) {
    const earlier = english.get(entry.key);
    // Two areas may well share a text; they must agree on its English, since only one can win.
    if (earlier && earlier.value !== entry.value) {
      faults.push(`${entry.where}: '${entry.key}' is already defined differently at ${earlier.where}`);
    }
    if (!earlier) english.set(entry.key, entry);
    if (!entry.value.trim()) faults.push(`${entry.where}: '${entry.key}' has an empty English text`);
    else if (han.test(entry.value)) faults.push(`${entry.where}: the English text of '${entry.key}' is not English`);
    if (placeholders(entry.key).join() !== placeholders(entry.value).join()) {
      faults.push(`${entry.where}: '${entry.key}' and its English text name different {{values}}`);
    }
  }
  for (const entry of startup) {
    const full = english.get(entry.key);
    if (!full) faults.push(`${entry.where}: start-up text '${entry.key}' is missing from the full table`);
    else if (full.value !== entry.value) faults.push(`${entry.where}: start-up text '${entry.key}' differs from ${full.where}`);
  }

  const used = new Set();
  const sources = listSources(join(web, 'src')).filter((path) => !tableFiles.has(path));
  for (const path of sources.sort()) {
    const name = relative(web, path);
    const texts = sourceTexts(path, readFileSync(path, 'utf8'));
    for (const text of texts.plain) used.add(text);
    for (const found of texts) {
      if (found.template) {
        faults.push(`${name}:${found.line}: ${found.text} builds Chinese text around values; use translate with {{names}}`);
        continue;
      }
      used.add(found.text);
      if (!english.has(found.text)) faults.push(`${name}:${found.line}: '${found.text}' has no English entry`);
    }
  }
  for (const entry of english.values()) {
    // "<source>_one" is the English form for a count of one; it is used wherever its source is.
    const source = entry.key.endsWith(singularSuffix) ? entry.key.slice(0, -singularSuffix.length) : entry.key;
    if (!used.has(source) || (source !== entry.key && !english.has(source))) {
      faults.push(`${entry.where}: '${entry.key}' is not used by any source`);
    }
  }
  return faults;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const web = resolve(process.argv[2] ?? join(dirname(fileURLToPath(import.meta.url)), '..'));
  const faults = checkEnglishTable(web);
  for (const fault of faults) console.error(fault);
  if (faults.length > 0) {
    console.error(`${faults.length} fault(s) in the English table`);
    process.exit(1);
  }
  console.log('English table: every Chinese source text has one entry, and every entry is used');
}
