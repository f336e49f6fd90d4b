#!/usr/bin/env bash
# Prints the raw and gzip sizes of the web app's production script and
# stylesheet, as the daemon embeds them. Builds the app first unless
# NO_BUILD=1. Usage: bench/web_bundle_size.sh
set -euo pipefail
web="$(cd "$(dirname "$0")/../internal/server/web" && pwd)"
dist="$web/../webdist"
if [ "${NO_BUILD:-0}" != 1 ]; then
  (cd "$web" && npm run build --silent >/dev/null)
fi
printf '%-40s %10s %10s\n' file raw gzip
for f in "$dist"/assets/*.js "$dist"/assets/*.css; do
  [ -e "$f" ] || continue
  raw=$(stat -c %s "$f")
  gz=$(gzip -9 -c "$f" | wc -c)
  printf '%-40s %10s %10s\n' "assets/$(basename "$f")" "$raw" "$gz"
done
