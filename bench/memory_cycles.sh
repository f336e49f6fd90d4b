#!/bin/bash
# Whether the daemon gives memory back: starts halvora on a temporary home,
# cache and mount point, then over NFS (libnfs, as the mount program speaks
# it) runs create / list / unlink cycles of many small files, and lists one
# large folder again and again before removing it. Prints the daemon's
# resident size (VmRSS) at start, after every step and at the end, when the
# drive is empty again.
#   bench/memory_cycles.sh [build-dir]
# Environment: CYCLES (6), FILES (10000), BIG (50000), LISTINGS (11);
# PROBE_TRIM=1 then has gdb make the daemon call malloc_trim(0) and prints
# the size again: what that gives back was free heap the allocator kept,
# the rest is memory still in use.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cycles=${CYCLES:-6}
files=${FILES:-10000}
big=${BIG:-50000}
listings=${LISTINGS:-11}

cmake -S "$root" -B "$build" -G Ninja >/dev/null
ninja -C "$build" halvora halvora-mount drive_memory_churn >/dev/null

work=$(mktemp -d)
mnt=$work/mnt
mkdir -p "$work/home" "$mnt"
pid=
cleanup() {
  if [[ -n $pid ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  fusermount3 -u "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
HOME=$work/home "$build/cmd/halvora/halvora" -cache "$work/cache" -mount "$mnt" \
  -listen "127.0.0.1:$port" -no-browser -auto-mount 2>"$work/daemon.log" &
pid=$!
for _ in $(seq 100); do grep -q " $mnt " /proc/self/mountinfo && break; sleep 0.1; done
grep -q " $mnt " /proc/self/mountinfo || { echo "the drive did not mount:"; cat "$work/daemon.log"; exit 1; }
sleep 1

rss() { awk '/^VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$pid/status"; }
start=$(rss)
printf "%-36s %8s MB\n" "start" "$start"

# The NFS port is the one the daemon handed its mount program.
mounter=$(pgrep -f "halvora-mount .* $mnt\$" | head -1)
nfsport=$(tr '\0' '\n' <"/proc/$mounter/cmdline" | grep -o 'port=[0-9]*' | head -1 | cut -d= -f2)
"$build/internal/vfs/drive_memory_churn" "$nfsport" "$pid" "$cycles" "$files" "$big" "$listings"
sleep 2
end=$(rss)
printf "%-36s %8s MB (start %s MB, %s x)\n" "end, drive empty" "$end" "$start" \
  "$(awk -v a="$end" -v b="$start" 'BEGIN { printf "%.2f", a / b }')"
if [[ ${PROBE_TRIM:-0} == 1 ]] && command -v gdb >/dev/null; then
  gdb -p "$pid" -batch -ex 'call (int) malloc_trim(0)' >/dev/null 2>&1 || true
  printf "%-36s %8s MB\n" "after an outside malloc_trim(0)" "$(rss)"
  echo "largest mappings (kB resident):"
  awk '/^[0-9a-f]+-[0-9a-f]+ / { name = ($6 == "" ? "[anon]" : $6) } /^Rss:/ { r[name] += $2 }
       END { for (n in r) printf "%8d %s\n", r[n], n }' "/proc/$pid/smaps" | sort -rn | head -6
fi
