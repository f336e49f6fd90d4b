#!/usr/bin/env bash
# The duplicate finder against jdupes, by hand, side by side in one run:
#
#   [TREE=dupes|dupes-small] [BIG_KIB=2816] [BEFORE=path/to/old/dupes_scan] [ROUNDS=7] \
#     bench/dupes_vs_jdupes.sh [build-dir] [work-dir]
#
# TREE=dupes (the default) makes the seeded tree of 20,000 files, 1,000
# duplicate sets and 300 near-miss pairs of 1 to 1.25 times BIG_KIB (about
# 5 GB at the default 1024, about 13 GB at 2816); TREE=dupes-small makes
# 160,000 files of 0-10 KiB with 60 sets among them (about 1.4 GB), where
# looking at every file costs more than comparing the few big ones.
# Checks that both tools (and BEFORE, when given) find exactly the
# manifest's sets, then runs them in turn, round after round, warm cache,
# and prints the medians of wall and CPU time (bench/interleave.py).
# jdupes is limited to files of 1 MiB and over, our floor.
set -euo pipefail
build=${1:-build}
work=${2:-$(mktemp -d)}
here=$(dirname "$0")
for t in jdupes python3; do command -v $t >/dev/null || { echo "install $t" >&2; exit 1; }; done
[[ -x "$build/bench/tree_gen" && -x "$build/bench/dupes_scan" ]] || {
  echo "build tree_gen and dupes_scan in $build first" >&2; exit 1; }
kind=${TREE:-dupes}
big_kib=${BIG_KIB:-1024}
if [[ $kind == dupes ]]; then
  # About 4,100 big files of 1.125 x BIG_KIB on average plus 0.5 GB of
  # small ones; keep 2 GB over that.
  need_kb=$(( 4100 * big_kib * 9 / 8 + 2560 * 1024 ))
else
  need_kb=$(( 4 * 1024 * 1024 ))
fi
free_kb=$(df -k --output=avail "$work" | tail -1)
(( free_kb > need_kb )) || { echo "need $(( need_kb / 1024 / 1024 )) GB free in $work" >&2; exit 1; }

tree="$work/dupes-tree"
trap 'rm -rf "$tree" "$tree.manifest" "$work"/*.sets' EXIT
if [[ $kind == dupes ]]; then
  "$build/bench/tree_gen" dupes "$tree" 1 "$big_kib"
else
  "$build/bench/tree_gen" "$kind" "$tree" 1
fi
echo "tree: $(du -sh "$tree" | cut -f1), $(find "$tree" -type f | wc -l) files"

# One line per set, its paths sorted and joined by tabs; the lines sorted.
normalise() {
  python3 -c 'import sys
sets = [sorted(x for x in p.split("\n") if x) for p in sys.stdin.read().split("\n\n") if p.strip()]
print("".join(sorted("\t".join(s) + "\n" for s in sets)), end="")'
}
LC_ALL=C sort "$tree.manifest" > "$work/manifest.sets"
check() {  # name, command...
  local name=$1; shift
  "$@" "$tree" | normalise > "$work/$name.sets"
  cmp "$work/manifest.sets" "$work/$name.sets" && echo "$name: $(wc -l < "$work/$name.sets") sets, as the manifest"
}
check dupes_scan "$build/bench/dupes_scan"
check jdupes jdupes -r -q -X size+=:1M
cmds=(dupes_scan "$build/bench/dupes_scan $tree" jdupes "jdupes -r -q -X size+=:1M $tree")
if [[ -n ${BEFORE:-} ]]; then
  check before "$BEFORE"
  cmds+=(before "$BEFORE $tree")
fi
python3 "$here/interleave.py" "${ROUNDS:-7}" "${cmds[@]}"
