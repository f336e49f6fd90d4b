#!/bin/bash
# The real daemon side by side with nfs-ganesha: the same libnfs client
# (nfs_compare_client) creates, renames and unlinks N entries in one folder
# of each, per-thousand times, medians of ROUNDS rounds. Unlike
# bench/nfs_compare.sh (a bench drive with nothing behind it), the drive here
# is `halvora` as a user runs it: its own cache and home, the simulated
# cloud, the upload pass and every other background loop running, the drive
# mounted. After the run it counts the daemon's log lines about removes and
# prints the log's and database's sizes.
#   bench/nfs_compare_daemon.sh [build-dir]
#   ROUNDS=5 SIZES=10000,50000 ONLY=drive|ganesha READ_MB=0 PAUSE=35
#   CLIENTS=4 FOLDERS=1000 SPREAD=20000: after each round, that many clients
#   at once make SPREAD files across FOLDERS folders (SIZES= with nothing
#   measures only that)
# PAUSE is the wait between the renames and the unlinks: past the upload
# pass's 30 s settling time, so the pass is sending the folder's files when
# they are removed, as it is for a user who removes files made a minute ago.
#   KEEP_LOG=file keeps the daemon's log there.
#   KEEP=1 only creates and keeps the files, so the store grows round by
#   round (ROUNDS=10 SIZES=100000: a million files); each round is printed.
#   DAEMON=/path/to/another/halvora measures that build's daemon (its
#   halvora-mount beside it) instead of this one's.
#   WORK_IN=/some/dir puts the run's files (the daemon's cache, ganesha's
#   export) on that folder's filesystem instead of /tmp's.
#   CLIENT_CPUS=2 holds the client on those cores (taskset -c), so the
#   scheduler cannot move it between calls; the servers keep every core
#   the script was given.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
rounds=${ROUNDS:-5}
sizes=${SIZES-10000,50000}
read_mb=${READ_MB:-0}
only=${ONLY:-}
pause=${PAUSE:-35}
daemon_bin=${DAEMON:-$build/cmd/halvora/halvora}

cmake -S "$root" -B "$build" -G Ninja >/dev/null
ninja -C "$build" halvora halvora-mount nfs_compare_client >/dev/null
client=$build/internal/nfs3/nfs_compare_client

work=$(mktemp -d "${WORK_IN:-/tmp}/nfs-compare-daemon.XXXXXX")
daemon_pid= ganesha_pid= ganesha_nfsport= ganesha_mntport=
cleanup() {
  if [[ -n $daemon_pid ]]; then
    kill "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  [[ -n $ganesha_pid ]] && { kill "$ganesha_pid" 2>/dev/null || true; wait "$ganesha_pid" 2>/dev/null || true; }
  # The daemon unmounts its drive when it stops; a mount left by a killed
  # one is ours to take down, found by its exact path.
  if grep -qs " $work/mnt " /proc/self/mounts; then fusermount3 -u "$work/mnt" 2>/dev/null || umount -l "$work/mnt" || true; fi
  [[ -n ${KEEP_LOG:-} ]] && cp "$work/daemon.log" "$KEEP_LOG" 2>/dev/null; rm -rf "$work"
}
trap cleanup EXIT

source "$root/bench/ganesha_lib.sh"

start_daemon() {
  mkdir -p "$work/home" "$work/mnt"
  local api
  api=$(free_port)
  HOME=$work/home "$daemon_bin" -cache "$work/cache" -mount "$work/mnt" \
    -listen "127.0.0.1:$api" -no-browser 2>"$work/daemon.log" &
  daemon_pid=$!
  # The NFS port is the daemon's other listening socket.
  for _ in $(seq 200); do
    drive_port=$(ss -Htlnp | awk -v pid="pid=$daemon_pid," -v api=":$api" \
      'index($0, pid) && $4 !~ api"$" { n = split($4, a, ":"); print a[n]; exit }')
    [[ -n $drive_port ]] && break
    sleep 0.1
  done
  [[ -n $drive_port ]] || { echo "the daemon opened no NFS port" >&2; cat "$work/daemon.log" >&2; exit 1; }
}

drive_port=
[[ $only == ganesha ]] || start_daemon
[[ $only == drive ]] || start_ganesha
servers=()
[[ -n $daemon_pid ]] && servers+=("drive=127.0.0.1:/Halvora:$drive_port:$drive_port:$daemon_pid")
[[ -n $ganesha_pid ]] && servers+=("ganesha=127.0.0.1:$work/export:$ganesha_nfsport:$ganesha_mntport:$ganesha_pid")
echo "machine: $(nproc) cores, $(uname -r); load $(cut -d' ' -f1-3 /proc/loadavg)"
if [[ -n $daemon_pid ]]; then
  # The log's largest size over the run, sampled twice a second.
  ( peak=0
    while kill -0 "$daemon_pid" 2>/dev/null; do
      s=$(stat -c %s "$work/cache/metadata.db-wal" 2>/dev/null || echo 0)
      (( s > peak )) && { peak=$s; echo "$peak" >"$work/wal.peak"; }
      sleep 0.5
    done ) &
fi
keep=()
[[ -n ${KEEP:-} ]] && keep=(--keep)
${CLIENT_CPUS:+taskset -c "$CLIENT_CPUS"} "$client" --rounds="$rounds" --sizes="$sizes" --listing=0 --read-mb="$read_mb" --pause="$pause" "${keep[@]}" \
  --clients="${CLIENTS:-0}" --folders="${FOLDERS:-1000}" --spread="${SPREAD:-20000}" "${servers[@]}"
if [[ -n $daemon_pid ]]; then
  echo "daemon log: $(grep -c 'remove' "$work/daemon.log" || true) lines about removes," \
    "$(grep -c 'busy' "$work/daemon.log" || true) about a busy file, $(wc -c <"$work/daemon.log") bytes in all"
  echo "store: metadata.db $(stat -c %s "$work/cache/metadata.db") bytes," \
    "log $(stat -c %s "$work/cache/metadata.db-wal" 2>/dev/null || echo 0) bytes at the end," \
    "$(cat "$work/wal.peak" 2>/dev/null || echo 0) at most"
  echo "daemon memory: $(awk '/VmRSS/ { print $2, $3 }' /proc/"$daemon_pid"/status)"
fi
