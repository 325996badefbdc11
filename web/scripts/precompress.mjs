// Build step: writes a gzip and a brotli copy beside every text file of the built GUI (<file>.gz,
// <file>.br) that compression makes smaller, so the service sends compressed bytes without
// compressing on each request. The C++ embedding keeps them as other encodings of their file.
//   node scripts/precompress.mjs <dist folder>
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { brotliCompressSync, constants, gzipSync } from 'node:zlib';

const dist = process.argv[2];
if (!dist) {
  console.error('usage: precompress.mjs <dist folder>');
  process.exit(2);
}
const compressible = /\.(html|js|mjs|css|svg|json|txt)$/;
const walk = (dir) => {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) walk(path);
    else if (compressible.test(name)) compress(path);
  }
};
function compress(path) {
  const data = readFileSync(path);
  const variants = [
    ['.gz', gzipSync(data, { level: 9 })],
    ['.br', brotliCompressSync(data, {
      params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: data.length },
    })],
  ];
  for (const [suffix, bytes] of variants) {
    if (bytes.length < data.length) writeFileSync(path + suffix, bytes);
  }
}
walk(dist);
