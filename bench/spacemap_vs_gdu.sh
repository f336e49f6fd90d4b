#!/usr/bin/env bash
# The space map against gdu, by hand, side by side in one run:
#
#   bench/spacemap_vs_gdu.sh [build-dir] [work-dir]
#
# Makes the seeded tree (200,000 files in 10,000 folders), checks that the
# space map's totals equal find's allocated blocks, then times both with
# hyperfine (one warm-up, 5 runs) on 2 cores and on all of them, gdu given
# the same core count with -m.
set -euo pipefail
build=${1:-build}
work=${2:-$(mktemp -d)}
for t in gdu hyperfine; do command -v $t >/dev/null || { echo "install $t" >&2; exit 1; }; done
[[ -x "$build/bench/tree_gen" && -x "$build/bench/spacemap_scan" ]] || {
  echo "build tree_gen and spacemap_scan in $build first" >&2; exit 1; }

tree="$work/space-tree"
trap 'rm -rf "$tree"' EXIT
"$build/bench/tree_gen" space "$tree" 1

want=$(find "$tree" -type f -printf '%b\n' | awk '{ s += $1; n++ } END { printf "bytes %d files %d\n", s * 512, n }')
got=$("$build/bench/spacemap_scan" "$tree")
echo "find:          $want"
echo "spacemap_scan: $got"
[[ "$want" == "$got" ]] || { echo "totals differ" >&2; exit 1; }

all=${ALL_CORES:-$(nproc)}  # ALL_CORES caps "all" on a shared machine
for cores in 2 "$all"; do
  echo "== $cores cores"
  hyperfine --warmup 1 --runs 5 -N \
    -n spacemap_scan "taskset -c 0-$((cores - 1)) $build/bench/spacemap_scan $tree" \
    -n gdu "taskset -c 0-$((cores - 1)) gdu -n -p -c -m $cores $tree"
done
