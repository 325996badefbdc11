#!/usr/bin/env bash
# Called by the C++ build: installs the GUI's npm packages when the lockfile changed (npm ci, once),
# type-checks and builds the GUI into the given folder. Build folders of several presets may run
# this at the same time: installs take the lock alone, builds share it.
#   npm-build.sh <output folder>
set -euo pipefail
web=$(cd "$(dirname "$0")/.." && pwd)
out=$1
cd "$web"
lock="$web/.npm-build.lock"
stamp="$web/node_modules/.nimbrel-lock.sha256"
want=$(sha256sum package-lock.json | cut -d' ' -f1)
(
  flock -x 9
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    # Install scripts would try to download browsers; the tests drive the system's chromium.
    npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null
    echo "$want" >"$stamp"
  fi
) 9>"$lock"
(
  flock -s 9
  node_modules/.bin/tsc --noEmit -p tsconfig.json
  node_modules/.bin/vite build --logLevel warn --outDir "$out" --emptyOutDir
  node scripts/precompress.mjs "$out"
) 9>"$lock"
