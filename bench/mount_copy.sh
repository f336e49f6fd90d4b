#!/usr/bin/env bash
# Copy throughput through the drive's FUSE mount, by hand, as root:
#
#   bench/mount_copy.sh [build-dir] [MiB]
#
# Serves the in-memory test filesystem over NFS on loopback, mounts it with
# halvora-mount, copies a file of random bytes in and out with cp and prints
# MB/s beside the same copies on the local disk. The in-memory server pays
# for growing a new file, so "in, new file" and "in, overwrite" are shown
# apart: the second is closer to the mount's own cost.
set -euo pipefail
build=${1:-build}
mib=${2:-256}
bin="$build/cmd/halvora-mount"
[[ -x "$bin/halvora-mount" && -x "$bin/halvora-mount-memserver" ]] || {
  echo "build halvora-mount and halvora-mount-memserver in $build first" >&2; exit 1; }

work=$(mktemp -d)
mnt="$work/Halvora"
mkdir "$mnt"
coproc server { exec "$bin/halvora-mount-memserver"; }
read -r -u "${server[0]}" _ port
cleanup() {
  fusermount3 -u "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true
  kill "$server_PID" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
"$bin/halvora-mount" -o "port=$port,mountport=$port,localhost,vers=3,tcp,hard,intr,locallocks,noacl,rdirplus,nonegnamecache" \
  Halvora:/Halvora "$mnt"

head -c $((mib << 20)) /dev/urandom > "$work/src.bin"
rate() {  # label, then the command
  local label=$1; shift
  sync
  local start end
  start=$(date +%s.%N); "$@"; end=$(date +%s.%N)
  awk -v l="$label" -v s="$start" -v e="$end" -v m="$mib" \
    'BEGIN { t = e - s; printf "%-24s %7.1f MB/s (%.2f s)\n", l, m * 1.048576 / t, t }'
}
rate "disk copy"            cp "$work/src.bin" "$work/disk.bin"
rate "in, new file"         cp "$work/src.bin" "$mnt/big.bin"
rate "in, overwrite"        cp "$work/src.bin" "$mnt/big.bin"
echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true
rate "out"                  cp "$mnt/big.bin" "$work/back.bin"
cmp "$work/src.bin" "$work/back.bin" && echo "contents match"
