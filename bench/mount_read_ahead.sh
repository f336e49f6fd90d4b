#!/usr/bin/env bash
# Single-stream read through the drive's FUSE mount at several read-ahead
# windows, by hand, as root:
#
#   bench/mount_read_ahead.sh [build-dir] [MiB]
#
# Serves the in-memory test filesystem over NFS on loopback, mounts it with
# halvora-mount, writes a file of random bytes and reads it front to back
# with cat, three times at each window (128 KiB is the kernel's default on a
# FUSE mount; halvora-mount sets one full READ, 1024 KiB). Prints the window
# halvora-mount set and MiB/s per read.
set -euo pipefail
build=${1:-build}
mib=${2:-512}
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
entry="/sys/class/bdi/$(stat -c '%Hd:%Ld' "$mnt")/read_ahead_kb"
echo "read-ahead set by halvora-mount: $(cat "$entry") KiB"
head -c $((mib << 20)) /dev/urandom > "$mnt/big.bin"
for _ in 1 2 3; do
  for ra in 128 1024 4096; do
    echo "$ra" > "$entry"
    start=$(date +%s.%N); cat "$mnt/big.bin" > /dev/null; end=$(date +%s.%N)
    awk -v ra="$ra" -v s="$start" -v e="$end" -v m="$mib" \
      'BEGIN { printf "read-ahead %5d KiB: %6.0f MiB/s\n", ra, m / (e - s) }'
  done
done
