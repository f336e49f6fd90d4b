#!/usr/bin/env bash
# The space map against gdu and du, by hand, side by side in one run:
#
#   [FILES=520000] [BEFORE=path/to/old/spacemap_scan] [ROUNDS=7] \
#     bench/spacemap_vs_gdu.sh [build-dir] [work-dir]
#
# Makes the seeded tree (FILES files of 0-8 KiB, 20 to a folder), checks
# that the space map's total is du's (every inode's blocks once, folders
# included) and its file count find's, then runs spacemap_scan, gdu -n and
# du -s in turn, round after round, warm cache, and prints the medians of
# wall and CPU time (bench/interleave.py). BEFORE, when given, runs beside
# them (its totals are printed, not checked).
set -euo pipefail
build=${1:-build}
work=${2:-$(mktemp -d)}
here=$(dirname "$0")
for t in gdu du python3; do command -v $t >/dev/null || { echo "install $t" >&2; exit 1; }; done
[[ -x "$build/bench/tree_gen" && -x "$build/bench/spacemap_scan" ]] || {
  echo "build tree_gen and spacemap_scan in $build first" >&2; exit 1; }

tree="$work/space-tree"
trap 'rm -rf "$tree"' EXIT
"$build/bench/tree_gen" space "$tree" 1 "${FILES:-520000}"

want="bytes $(du -s -B1 "$tree" | cut -f1) files $(find "$tree" -type f | wc -l)"
got=$("$build/bench/spacemap_scan" "$tree")
echo "du, find:      $want"
echo "spacemap_scan: $got"
[[ "$want" == "$got" ]] || { echo "totals differ" >&2; exit 1; }
cmds=(spacemap_scan "$build/bench/spacemap_scan $tree" gdu "gdu -n $tree" du "du -s -B1 $tree")
if [[ -n ${BEFORE:-} ]]; then
  echo "before:        $("$BEFORE" "$tree")"
  cmds+=(before "$BEFORE $tree")
fi
python3 "$here/interleave.py" "${ROUNDS:-7}" "${cmds[@]}"
