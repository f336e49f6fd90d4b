#!/bin/bash
# The drive side by side with nfs-ganesha (Debian's nfs-ganesha with its VFS
# backend, installed here if missing), both on 127.0.0.1 and measured by the
# same libnfs client (nfs_compare_client): creates, renames and unlinks of
# 1,000, 10,000 and 50,000 entries in one folder with per-thousand times, a
# 10,000-entry listing, and sequential write and read of 256 MiB; medians of
# ROUNDS rounds.
#   bench/nfs_compare.sh [build-dir]
#   ROUNDS=5 SIZES=1000,10000,50000 LISTING=10000 READ_MB=256 ONLY=drive|ganesha
#   BEFORE=/path/to/an/older/build/internal/vfs/drive_nfs_bench adds that
#   build's drive as "before", measured in the same turns.
# ganesha registers with rpcbind, which is started when none runs; it serves
# a temporary folder, NFS v3 over TCP only, on free ports of its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
rounds=${ROUNDS:-5}
sizes=${SIZES:-1000,10000,50000}
listing=${LISTING:-10000}
read_mb=${READ_MB:-256}
only=${ONLY:-}

cmake -S "$root" -B "$build" -G Ninja >/dev/null
ninja -C "$build" drive_nfs_bench nfs_compare_client >/dev/null
client=$build/internal/nfs3/nfs_compare_client

work=$(mktemp -d /tmp/nfs-compare.XXXXXX)
before_pid= before_dir= before_port=
drive_pid= ganesha_pid= served_dir= drive_port= ganesha_nfsport= ganesha_mntport=
cleanup() {
  [[ -n $drive_pid ]] && { kill "$drive_pid" 2>/dev/null || true; wait "$drive_pid" 2>/dev/null || true; }
  [[ -n $ganesha_pid ]] && { kill "$ganesha_pid" 2>/dev/null || true; wait "$ganesha_pid" 2>/dev/null || true; }
  [[ -n $before_pid ]] && { kill "$before_pid" 2>/dev/null || true; wait "$before_pid" 2>/dev/null || true; }
  [[ -n $before_dir && -d $before_dir ]] && rm -rf "$before_dir"
  [[ -n $served_dir && -d $served_dir ]] && rm -rf "$served_dir"
  rm -rf "$work"
}
trap cleanup EXIT

source "$root/bench/ganesha_lib.sh"

start_drive() {
  "$build/internal/vfs/drive_nfs_bench" --serve >"$work/drive.port" &
  drive_pid=$!
  for _ in $(seq 100); do [[ -s $work/drive.port ]] && break; sleep 0.1; done
  read -r drive_port served_dir <"$work/drive.port"
}

[[ $only == ganesha ]] || start_drive
[[ $only == drive ]] || start_ganesha
if [[ -n ${BEFORE:-} ]]; then
  "$BEFORE" --serve >"$work/before.port" &
  before_pid=$!
  for _ in $(seq 100); do [[ -s $work/before.port ]] && break; sleep 0.1; done
  read -r before_port before_dir <"$work/before.port"
fi
servers=()
[[ -n $before_pid ]] && servers+=("before=127.0.0.1:/Halvora:$before_port:$before_port:$before_pid")
[[ -n $drive_pid ]] && servers+=("drive=127.0.0.1:/Halvora:$drive_port:$drive_port:$drive_pid")
[[ -n $ganesha_pid ]] && servers+=("ganesha=127.0.0.1:$work/export:$ganesha_nfsport:$ganesha_mntport:$ganesha_pid")
echo "machine: $(nproc) cores, $(uname -r); load $(cut -d' ' -f1-3 /proc/loadavg)"
"$client" --rounds="$rounds" --sizes="$sizes" --listing="$listing" --read-mb="$read_mb" "${servers[@]}"
