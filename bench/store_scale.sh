#!/bin/bash
# The daemon's start-up and /api/status at a given number of files: a cache
# whose store holds N files (in folders of 1,000, offloaded to the simulated
# cloud, whose folder holds one file of each) is made once with sqlite3,
# then the daemon is started on it ROUNDS times; each start is timed to its
# "Halvora running" line and to its first status answer, then STATUS_CALLS
# status calls are timed one after another (p50 and max).
#   bench/store_scale.sh [build-dir]
#   FILES=1000000 ROUNDS=3 STATUS_CALLS=200 SANDBOX=1 (0: an empty cloud folder)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
files=${FILES:-1000000}
rounds=${ROUNDS:-3}
calls=${STATUS_CALLS:-200}
sandbox=${SANDBOX:-1}
daemon_bin=${DAEMON:-$build/cmd/halvora/halvora}

cmake -S "$root" -B "$build" -G Ninja >/dev/null
ninja -C "$build" halvora halvora-mount >/dev/null

work=$(mktemp -d /tmp/store-scale.XXXXXX)
daemon_pid=
cleanup() {
  if [[ -n $daemon_pid ]]; then kill "$daemon_pid" 2>/dev/null || true; wait "$daemon_pid" 2>/dev/null || true; fi
  if grep -qs " $work/mnt " /proc/self/mounts; then fusermount3 -u "$work/mnt" 2>/dev/null || umount -l "$work/mnt" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
source "$root/bench/ganesha_lib.sh"  # free_port
mkdir -p "$work/home" "$work/mnt"
api=$(free_port)

start() {
  local t0=$1
  HOME=$work/home "$daemon_bin" -cache "$work/cache" -mount "$work/mnt" -listen "127.0.0.1:$api" -no-browser \
    2>>"$work/daemon.log" &
  daemon_pid=$!
  until grep -q "Halvora running" "$work/daemon.log" 2>/dev/null; do sleep 0.01; done
  running=$(echo "$(date +%s.%N) - $t0" | bc -l)
  until curl -sf -o /dev/null "http://127.0.0.1:$api/api/status"; do sleep 0.01; done
  answered=$(echo "$(date +%s.%N) - $t0" | bc -l)
}
stop() {
  kill "$daemon_pid"; wait "$daemon_pid" 2>/dev/null || true; daemon_pid=
  : >"$work/daemon.log"
}

# The schema, made by the daemon itself.
start "$(date +%s.%N)"; stop

echo "making $files files ..."
t=$(date +%s)
sqlite3 "$work/cache/metadata.db" <<SQL
PRAGMA journal_mode = WAL;
BEGIN;
WITH RECURSIVE f(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM f WHERE i + 1 < ($files + 999) / 1000)
INSERT INTO nodes (parent_id, name, path, is_dir, size, mode, mtime, atime, state, gdrive_id)
  SELECT 1, 'd' || i, '/d' || i, 1, 0, 493, 1700000000, 1700000000, 'SYNCED', 'sim-dir-' || i FROM f;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < $files)
INSERT INTO nodes (parent_id, name, path, is_dir, size, mode, mtime, atime, state, gdrive_id, md5_hash)
  SELECT (SELECT inode FROM nodes WHERE path = '/d' || (i / 1000)), 'f' || i || '.txt', '/d' || (i / 1000) || '/f' || i || '.txt',
         0, 4096, 420, 1700000000, 1700000000, 'CLOUD_ONLY', 'sim-file-' || i, '0f343b0931126a20f133d67c2b018a3b'
  FROM n;
COMMIT;
PRAGMA wal_checkpoint(TRUNCATE);
SQL
if [[ $sandbox == 1 ]]; then
  python3 - "$work/cache/simulated-cloud" "$files" <<'PY'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
os.makedirs(d, exist_ok=True)
block = b"x" * 4096
for i in range(n):
    fd = os.open(f"{d}/sim-file-{i}", os.O_WRONLY | os.O_CREAT, 0o600)
    os.write(fd, block)
    os.close(fd)
PY
fi
echo "made in $(( $(date +%s) - t )) s: metadata.db $(stat -c %s "$work/cache/metadata.db") bytes," \
  "cloud folder $(find "$work/cache/simulated-cloud" -maxdepth 1 -type f | wc -l) files"
echo "machine: $(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg)"

for r in $(seq "$rounds"); do
  start "$(date +%s.%N)"
  times=()
  for _ in $(seq "$calls"); do
    times+=("$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$api/api/status")")
  done
  stats=$(curl -s "http://127.0.0.1:$api/api/status" | python3 -c 'import json,sys; j=json.load(sys.stdin); print(j["stats"]["total_files"], j["quota"]["used_bytes"] if j["quota"] else None)')
  printf '%s\n' "${times[@]}" | sort -n | awk -v r="$r" -v run="$running" -v ans="$answered" -v st="$stats" \
    '{ a[NR] = $1 } END { printf "round %d: running after %.2f s, first status after %.2f s; status p50 %.1f ms, max %.1f ms (%d calls); files, cloud bytes: %s\n", r, run, ans, a[int((NR + 1) / 2)] * 1000, a[NR] * 1000, NR, st }'
  echo "  daemon memory: $(awk '/VmRSS/ { print $2, $3 }' /proc/"$daemon_pid"/status)"
  stop
done
