# Sourced by the benchmark scripts that start a daemon on a scratch cache.
#   wait_for_drive <mount point> <daemon log>
# Waits up to 20 s for the daemon's drive at the mount point; without it,
# prints the log and ends the script.
wait_for_drive() {
  local mnt=$1 log=$2
  for _ in $(seq 100); do
    grep -q " $mnt fuse.halvora " /proc/mounts && return 0
    sleep 0.2
  done
  echo "the drive did not mount" >&2
  cat "$log" >&2
  exit 1
}
