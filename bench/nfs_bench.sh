#!/bin/bash
# Measures the NFS server by hand: the libnfs-API figures of nfs_bench
# (sequential write/read, creates, a 10,000-entry READDIRPLUS), then nfs-cp
# copying a 256 MiB file to and from a served disk-backed fake.
#   bench/nfs_bench.sh [build-dir]      (default: build)
set -euo pipefail
source "$(dirname "$0")/nfs_bench_lib.sh"
nfs_bench_run nfs_bench internal/nfs3/nfs_bench /export "the server" "${1:-}"
