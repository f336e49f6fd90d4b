#!/usr/bin/env bash
# The duplicate finder against jdupes, by hand, side by side in one run:
#
#   [BIG_KIB=2816] bench/dupes_vs_jdupes.sh [build-dir] [work-dir]
#
# Makes the seeded tree (20,000 files, 1,000 duplicate sets and 300
# near-miss pairs of 1 to 1.25 times BIG_KIB: about 5 GB at the default
# 1024, about 13 GB at 2816), checks that both tools find exactly
# the manifest's sets, then times both with hyperfine (one warm-up, 5 runs,
# warm cache) and prints the medians and ours over jdupes'.
# jdupes is limited to files of 1 MiB and over, our floor.
set -euo pipefail
build=${1:-build}
work=${2:-$(mktemp -d)}
for t in jdupes hyperfine; do command -v $t >/dev/null || { echo "install $t" >&2; exit 1; }; done
[[ -x "$build/bench/tree_gen" && -x "$build/bench/dupes_scan" ]] || {
  echo "build tree_gen and dupes_scan in $build first" >&2; exit 1; }
big_kib=${BIG_KIB:-1024}
# The tree is about 4,100 big files of 1.125 x BIG_KIB on average plus 0.5 GB
# of small ones; keep 2 GB over that.
need_kb=$(( 4100 * big_kib * 9 / 8 + 2560 * 1024 ))
free_kb=$(df -k --output=avail "$work" | tail -1)
(( free_kb > need_kb )) || { echo "need $(( need_kb / 1024 / 1024 )) GB free in $work" >&2; exit 1; }

tree="$work/dupes-tree"
trap 'rm -rf "$tree" "$tree.manifest" "$work"/*.sets "$work/hyperfine.json"' EXIT
"$build/bench/tree_gen" dupes "$tree" 1 "$big_kib"
echo "tree: $(du -sh "$tree" | cut -f1), $(find "$tree" -type f | wc -l) files"

# One line per set, its paths sorted and joined by tabs; the lines sorted.
normalise() {
  python3 -c 'import sys
sets = [sorted(x for x in p.split("\n") if x) for p in sys.stdin.read().split("\n\n") if p.strip()]
print("".join(sorted("\t".join(s) + "\n" for s in sets)), end="")'
}
LC_ALL=C sort "$tree.manifest" > "$work/manifest.sets"
"$build/bench/dupes_scan" "$tree" | normalise > "$work/ours.sets"
jdupes -r -q -X size+=:1M "$tree" | normalise > "$work/jdupes.sets"
cmp "$work/manifest.sets" "$work/ours.sets" && echo "dupes_scan: $(wc -l < "$work/ours.sets") sets, as the manifest"
cmp "$work/manifest.sets" "$work/jdupes.sets" && echo "jdupes: $(wc -l < "$work/jdupes.sets") sets, as the manifest"

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
hyperfine --warmup 1 --runs 5 -N --export-json "$work/hyperfine.json" \
  -n dupes_scan "$build/bench/dupes_scan $tree" \
  -n jdupes "jdupes -r -q -X size+=:1M $tree"
python3 -c 'import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
print("medians: dupes_scan %.3f s, jdupes %.3f s, ours/jdupes %.2f" %
      (r["dupes_scan"], r["jdupes"], r["dupes_scan"] / r["jdupes"]))' "$work/hyperfine.json"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
