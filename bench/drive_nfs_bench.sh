#!/bin/bash
# Measures the drive over NFS by hand: the libnfs-API figures of
# drive_nfs_bench (sequential write/read, creates, a 10,000-entry
# READDIRPLUS), then nfs-cp copying a 256 MiB file to and from a served
# drive in a temporary cache folder.
#   bench/drive_nfs_bench.sh [build-dir]      (default: build)
set -euo pipefail
source "$(dirname "$0")/nfs_bench_lib.sh"
nfs_bench_run drive_nfs_bench internal/vfs/drive_nfs_bench /Halvora "the drive" "${1:-}"
