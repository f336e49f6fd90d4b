#!/usr/bin/env bash
# Two or more builds side by side under one load, by hand, as root:
#
#   bench/cp_steps.sh BUILD [BUILD...]
#   ROUNDS=5 FILES=1000 BYTES=1000 TREE=/path/to/a/tree
#
# Starts each build's daemon (its own cache, home and mount folder, the
# simulated cloud, every background loop running, the drive mounted by its
# halvora-mount) all at once, then per round runs build/bench/cp_steps (the
# calls cp -a makes per file, timed one by one) on each drive in turn, and,
# with TREE, a `cp -a` of that tree. Taking turns within a round puts the
# builds under the same load, which on a shared machine moves a figure more
# than most changes do. Prints each run and, per build, the medians.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
(( $# >= 1 )) || { sed -n '2,14p' "$0" >&2; exit 2; }
rounds=${ROUNDS:-5} files=${FILES:-1000} bytes=${BYTES:-1000} tree=${TREE:-}
steps=""
for b in "$@"; do [[ -x $b/bench/cp_steps ]] && steps=$b/bench/cp_steps; done
[[ -n $steps ]] || { echo "build the cp_steps target in one of the builds first" >&2; exit 1; }

work=$(mktemp -d /var/tmp/cp-steps.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for m in "$work"/*/mnt; do
    if grep -qs " $m " /proc/self/mounts; then fusermount3 -u "$m" 2>/dev/null || umount -l "$m" || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

n=0
for b in "$@"; do
  b=$(realpath "$b")
  [[ -x $b/cmd/halvora/halvora && -x $b/cmd/halvora-mount/halvora-mount ]] || {
    echo "$b: build halvora and halvora-mount first" >&2; exit 1; }
  w=$work/$n
  mkdir -p "$w/home" "$w/mnt"
  HOME=$w/home "$b/cmd/halvora/halvora" -cache "$w/cache" -mount "$w/mnt" \
    -listen "127.0.0.1:$((20000 + RANDOM % 20000))" -no-browser 2>"$w/daemon.log" &
  pids+=($!)
  echo "build $n: $b"
  n=$((n + 1))
done
for ((i = 0; i < n; i++)); do
  for _ in $(seq 150); do grep -q " $work/$i/mnt fuse.halvora " /proc/mounts && continue 2; sleep 0.2; done
  echo "drive $i did not mount" >&2; cat "$work/$i/daemon.log" >&2; exit 1
done
echo "machine: $(nproc) cores; load before $(cut -d' ' -f1-3 /proc/loadavg)"

for r in $(seq "$rounds"); do
  for ((i = 0; i < n; i++)); do
    d=$work/$i/mnt/r$r
    mkdir "$d"
    echo "build $i round $r: $("$steps" "$d" "$files" "$bytes")  (load $(cut -d' ' -f1 /proc/loadavg))" | tee -a "$work/results"
    if [[ -n $tree ]]; then
      cat $(find "$tree" -type f) >/dev/null
      t0=$(date +%s.%N)
      cp -a "$tree" "$d/tree" 2>/dev/null || true
      t1=$(date +%s.%N)
      echo "build $i round $r: cp -a $(echo "$t1 - $t0" | bc) s" | tee -a "$work/results"
    fi
  done
done

median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
for ((i = 0; i < n; i++)); do
  mean=$(grep "^build $i round .*per file" "$work/results" | sed -E 's/.*mean ([0-9]+).*/\1/' | median)
  p50=$(grep "^build $i round .*per file" "$work/results" | sed -E 's/.*p50 ([0-9]+).*/\1/' | median)
  line="build $i: median per file ${mean} us (mean), ${p50} us (p50)"
  if [[ -n $tree ]]; then line+=", cp -a $(grep "^build $i round .*cp -a" "$work/results" | sed -E 's/.*cp -a ([0-9.]+) s/\1/' | median) s"; fi
  echo "$line"
done
echo "load after $(cut -d' ' -f1-3 /proc/loadavg)"
