#!/bin/bash
# Reading back small files that live only in the cloud: FOLDERS folders of
# PER files of 1 to 8 KiB are copied into the mounted drive, uploaded to the
# simulated cloud and evicted, then `diff -r` compares them with the
# originals through the drive, which brings each back. Prints the time of
# the diff and per file, ROUNDS times (evicting again between rounds).
#   bench/hydrate_small.sh [build-dir]
#   FOLDERS=34 PER=100 ROUNDS=3 STRACE=1 (a syscall summary of the daemon
#   during the last round)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
folders=${FOLDERS:-34}
per=${PER:-100}
rounds=${ROUNDS:-3}
daemon_bin=${DAEMON:-$build/cmd/halvora/halvora}

cmake -S "$root" -B "$build" -G Ninja >/dev/null
ninja -C "$build" halvora halvora-mount >/dev/null

work=$(mktemp -d /tmp/hydrate-small.XXXXXX)
daemon_pid=
cleanup() {
  if [[ -n $daemon_pid ]]; then kill "$daemon_pid" 2>/dev/null || true; wait "$daemon_pid" 2>/dev/null || true; fi
  if grep -qs " $work/mnt " /proc/self/mounts; then fusermount3 -u "$work/mnt" 2>/dev/null || umount -l "$work/mnt" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
source "$root/bench/ganesha_lib.sh"  # free_port
mkdir -p "$work/home" "$work/mnt" "$work/src/tree"
api=$(free_port)
url=http://127.0.0.1:$api

HOME=$work/home "$daemon_bin" -cache "$work/cache" -mount "$work/mnt" -listen "127.0.0.1:$api" -no-browser \
  2>"$work/daemon.log" &
daemon_pid=$!
until grep -qs "Halvora running" "$work/daemon.log"; do sleep 0.05; done
curl -sf -X PUT -H 'Content-Type: application/json' -d '{"min_free_disk_percent": 1}' "$url/api/settings" >/dev/null
for _ in $(seq 200); do grep -qs " $work/mnt " /proc/self/mounts && break; sleep 0.1; done

python3 - "$work/src/tree" "$folders" "$per" <<'PY'
import os, random, sys
root, folders, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(7)
for f in range(folders):
    d = f"{root}/d{f:03d}"
    os.makedirs(d)
    for i in range(per):
        with open(f"{d}/f{i:04d}.txt", "wb") as out:
            out.write(rng.randbytes(rng.randint(1024, 8192)))
PY
cp -a "$work/src/tree" "$work/mnt/tree"
curl -sf -X POST "$url/api/actions/sync" >/dev/null

n=$((folders * per))
evict_once() {
  python3 - "$url" "$folders" <<'PY'
import json, sys, urllib.error, urllib.request
url, folders = sys.argv[1], int(sys.argv[2])
done = 0
for f in range(folders):
    with urllib.request.urlopen(f"{url}/api/files?path=/tree/d{f:03d}") as r:
        nodes = json.load(r)["nodes"]
    for n in nodes:
        if n["state"] == "CLOUD_ONLY":
            done += 1
            continue
        req = urllib.request.Request(f"{url}/api/files/{n['inode']}/evict", method="POST")
        try:
            with urllib.request.urlopen(req) as r:
                if json.load(r).get("state") == "CLOUD_ONLY":
                    done += 1
        except urllib.error.HTTPError:
            pass  # still in use after its copy: the next try takes it
print(done)
PY
}
evict_all() {
  local got=0
  for _ in $(seq 60); do
    got=$(evict_once)
    (( got >= n )) && break
    sleep 2
  done
  echo "$got"
}

echo "machine: $(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg); $n files of 1-8 KiB in $folders folders"
for r in $(seq "$rounds"); do
  evicted=$(evict_all)
  strace_pid=
  if [[ ${STRACE:-0} == 1 && $r == "$rounds" ]]; then
    strace -c -f -p "$daemon_pid" -o "$work/strace.txt" 2>/dev/null &
    strace_pid=$!
    sleep 1
  fi
  t0=$(date +%s.%N)
  diff -r "$work/src/tree" "$work/mnt/tree"
  t1=$(date +%s.%N)
  if [[ -n $strace_pid ]]; then kill -INT "$strace_pid"; wait "$strace_pid" 2>/dev/null || true; fi
  awk -v s="$(echo "$t1 - $t0" | bc -l)" -v n="$n" -v e="$evicted" -v r="$r" \
    'BEGIN { printf "round %d: %d cloud-only files, diff -r %.2f s, %.1f ms a file\n", r, e, s, s * 1000 / n }'
done
if [[ -s $work/strace.txt ]]; then head -25 "$work/strace.txt"; fi
