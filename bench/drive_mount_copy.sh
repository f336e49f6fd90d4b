#!/usr/bin/env bash
# Copy throughput through the mounted drive, by hand, as root:
#
#   bench/drive_mount_copy.sh [build-dir] [MiB]
#
# The mount manager serves a drive over a store in a temporary folder,
# mounts it with halvora-mount, and cp copies a file of MiB (256 by
# default) into and out of it; the same copy on the plain disk is printed
# beside it. The page cache is dropped before each read of the copied file.
set -euo pipefail
build=${1:-build}
mib=${2:-256}
test_bin="$build/internal/vfs/vfs_race_test"
[[ -x "$test_bin" ]] || { echo "build vfs_race_test in $build first" >&2; exit 1; }
HV_BENCH_MIB="$mib" exec "$test_bin" --gtest_also_run_disabled_tests \
  --gtest_filter='MountDrive.DISABLED_CopyThroughput'
