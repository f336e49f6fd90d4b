#!/bin/sh
# The developer scan against the floor of any scan: one find that visits
# every entry once, pruning the artifact folders, plus du of those folders.
# Warm runs, hyperfine median of 5; then again with 50 projects made git
# repositories, for the cost of one git call.
#
# usage: bench/dev_scan.sh [build dir]   (build dev_scan_run first)
set -eu
build=${1:-build}
run=$(realpath "$build/bench/dev_scan_run")
work=$(mktemp -d /tmp/hv-devscan-XXXXXX)
trap 'rm -rf "$work"' EXIT
here=$(dirname "$0")

floor() {
  find "$@" -mindepth 1 -type d \( -name node_modules -o -name target -o -name build -o -name .venv \) \
    -prune -fprint "$work/pruned" -o -printf '%b\n' >/dev/null
  tr '\n' '\0' <"$work/pruned" | xargs -0 du -s -B1 | awk '{s+=$1} END {print "floor_artifact_bytes=" s}'
}

measure() {
  label=$1
  shift
  roots=$*
  echo "== $label"
  "$run" $roots
  floor $roots
  hyperfine -N --warmup 2 --runs 5 --export-json "$work/$label.json" \
    -n scan "$run $roots" -n floor "sh -c 'find $roots -mindepth 1 -type d \\( -name node_modules -o -name target -o -name build -o -name .venv \\) -prune -fprint $work/p2 -o -printf %b\\\\n >/dev/null; tr \\\\n \\\\0 <$work/p2 | xargs -0 du -s -B1 >/dev/null'" |
    grep -E 'Time|±' || true
  python3 -c "import json,statistics as s;d=json.load(open('$work/$label.json'))['results'];m=[s.median(r['times']) for r in d];print('median scan %.1f ms, floor %.1f ms, ratio %.2f' % (m[0]*1e3, m[1]*1e3, m[0]/m[1]))"
}

roots=$(python3 "$here/dev_scan_tree.py" "$work/home" 7 0)
echo "files: $(find $roots -type f | wc -l)"
measure plain $roots
rm -rf "$work/home"
roots=$(python3 "$here/dev_scan_tree.py" "$work/home" 7 50)
measure git50 $roots
python3 -c "import json,statistics as s;a=s.median(json.load(open('$work/plain.json'))['results'][0]['times']);b=s.median(json.load(open('$work/git50.json'))['results'][0]['times']);print('git: %.2f ms per call (50 calls)' % ((b-a)/50*1e3))"
