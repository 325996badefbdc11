#!/usr/bin/env bash
# The web GUI's benchmark: sizes of the built files (raw, gzip, brotli); from the real control service
# in headless chromium, the time until the dashboard shows its data and until its menu is painted,
# each against the first paint of a static file from the same service (min/median/max of
# interleaved runs); and the bytes a load moves.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dist="$top/build/release/internal/webui/dist"
control="$top/build/release/cmd/nimbrel-control/nimbrel-control"
[ -d "$dist" ] || { echo "webui: $dist is missing (build the release preset first)"; exit 1; }
[ -x "$control" ] || { echo "webui: $control is missing (build the release preset first)"; exit 1; }
cd "$top/web"
node bench/gui-bench.mjs "$dist" "$control" "${WEBUI_BENCH_RUNS:-15}"
