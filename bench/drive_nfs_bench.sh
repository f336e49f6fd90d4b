#!/bin/bash
# Measures the drive over NFS by hand: the libnfs-API figures of
# drive_nfs_bench (sequential write/read, creates, a 10,000-entry
# READDIRPLUS), then nfs-cp copying a 256 MiB file to and from a served
# drive in a temporary cache folder.
#   bench/drive_nfs_bench.sh [build-dir]      (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
size_mb=${NFS_BENCH_MB:-256}

cmake -S "$root" -B "$build" -G Ninja >/dev/null
ninja -C "$build" drive_nfs_bench >/dev/null
bench=$build/internal/vfs/drive_nfs_bench

echo "== libnfs client API, in process"
"$bench" "$size_mb" 1000 10000

echo "== nfs-cp, $size_mb MiB"
work=$(mktemp -d)
server_pid=
cache_dir=
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [[ -n $cache_dir && -d $cache_dir ]]; then rm -rf "$cache_dir"; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$bench" --serve >"$work/port" &
server_pid=$!
for _ in $(seq 50); do [[ -s $work/port ]] && break; sleep 0.1; done
read -r port cache_dir <"$work/port"
url="nfs://127.0.0.1/Halvora/big.bin?version=3&nfsport=$port&mountport=$port"

head -c "$((size_mb << 20))" /dev/urandom >"$work/big.bin"
rate() { awk -v mb="$1" -v s="$2" 'BEGIN { printf "%7.0f MB/s (%d MiB in %.2f s)\n", mb / s, mb, s }'; }
t0=$(date +%s.%N); nfs-cp "$work/big.bin" "$url" >/dev/null; t1=$(date +%s.%N)
echo -n "nfs-cp to the drive:   "; rate "$size_mb" "$(echo "$t1 - $t0" | bc -l)"
t0=$(date +%s.%N); nfs-cp "$url" "$work/back.bin" >/dev/null; t1=$(date +%s.%N)
echo -n "nfs-cp from the drive: "; rate "$size_mb" "$(echo "$t1 - $t0" | bc -l)"
if cmp -s "$work/big.bin" "$work/back.bin"; then echo "copy back: identical"; else echo "copy back: DIFFERENT"; exit 1; fi
