// Reads every rendered proxy core configuration golden in the core's own terms: the core's published
// JSON Schema (npm meta-json-schema) checked with ajv. Two things are let through, and only those:
//   - listeners of type "nimbrel-packet", the IPv6 packet listener the gateway adds on purpose and the
//     published schema cannot know;
//   - what the source profile already carried: a golden named corpus-<name>.yaml is rendered from
//     <profiles>/<name>.yaml, and a fault of the rendered text that the same schema rule also finds in
//     the source (at the same place, or on the same value) is the profile's, not the gateway's.
//
// Usage: node validate.mjs <goldens folder> <source profiles folder>
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import YAML from 'yaml';
import Ajv from 'ajv';
import addFormats from 'ajv-formats';

const require = createRequire(import.meta.url);
const schemaFile = require.resolve('meta-json-schema/schemas/meta-json-schema.json');
const ajv = new Ajv({ strict: false, allErrors: true });
addFormats(ajv);
const validate = ajv.compile(JSON.parse(fs.readFileSync(schemaFile, 'utf8')));

const packetListenerType = 'nimbrel-packet';

function read(file) {
  // The core expands merge keys and every alias; so does this reading.
  return YAML.parse(fs.readFileSync(file, 'utf8'), { merge: true, maxAliasCount: -1 });
}

function valueAt(doc, pointer) {
  let v = doc;
  for (const part of pointer.split('/').slice(1)) {
    if (v === null || typeof v !== 'object') return undefined;
    v = v[part.replace(/~1/g, '/').replace(/~0/g, '~')];
  }
  return v;
}

function errorsOf(doc) {
  return validate(doc) ? [] : validate.errors.map((e) => ({ ...e, value: valueAt(doc, e.instancePath) }));
}

function keys(e) {
  return [`${e.schemaPath} at ${e.instancePath}`, `${e.schemaPath} on ${JSON.stringify(e.value)}`];
}

function withoutPacketListeners(doc) {
  if (!doc || !Array.isArray(doc.listeners)) return doc;
  const listeners = doc.listeners.filter((l) => !(l && l.type === packetListenerType));
  const out = { ...doc, listeners };
  if (listeners.length === 0) delete out.listeners;
  return out;
}

const [goldens, profiles] = process.argv.slice(2);
if (!goldens || !profiles) {
  console.error('usage: node validate.mjs <goldens folder> <source profiles folder>');
  process.exit(2);
}
const files = fs.readdirSync(goldens).filter((f) => f.endsWith('.yaml')).sort();
if (files.length === 0) {
  console.error(`no rendered configurations in ${goldens}`);
  process.exit(1);
}

let failed = false;
let checked = 0;
for (const file of files) {
  const rendered = withoutPacketListeners(read(path.join(goldens, file)));
  const allowed = new Set();
  const corpus = /^corpus-(.+)\.yaml$/.exec(file);
  if (corpus) {
    for (const e of errorsOf(read(path.join(profiles, `${corpus[1]}.yaml`)))) keys(e).forEach((k) => allowed.add(k));
  }
  const faults = errorsOf(rendered).filter((e) => !keys(e).some((k) => allowed.has(k)));
  checked++;
  if (faults.length === 0) continue;
  failed = true;
  console.error(`${file}: ${faults.length} fault(s) against the core's configuration schema`);
  for (const e of faults.slice(0, 40)) {
    console.error(`  ${e.instancePath || '/'}: ${e.message} (${e.schemaPath}) ${JSON.stringify(e.params)}`);
  }
}

// The check itself must be able to fail: a configuration with a mode the core does not have.
if (errorsOf({ ...read(path.join(goldens, files[0])), mode: 'nimbrel-no-such-mode' }).length === 0) {
  console.error('the schema accepts a configuration with an unknown mode; the check is not working');
  failed = true;
}

if (failed) process.exit(1);
console.log(`${checked} rendered configurations read as the proxy core's schema describes`);
