#!/usr/bin/env bash
# The web GUI's benchmark: sizes of the built files (raw and gzip, per file and in total) and the
# time until the main window has drawn in headless chromium, against the empty shell page.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dist="$top/build/release/internal/webui/dist"
[ -d "$dist" ] || { echo "webui: $dist is missing (build the release preset first)"; exit 1; }
cd "$top/web"
node bench/gui-bench.mjs "$dist" "${WEBUI_BENCH_RUNS:-15}"
