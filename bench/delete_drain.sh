#!/usr/bin/env bash
# How long the queue of cloud deletes takes to empty after many synced files
# are removed through the mounted drive, by hand, as root:
#
#   bench/delete_drain.sh [build-dir] [files] [simulated|google] [google-rate] [limit-s]
#
# Starts the daemon on a temporary cache and mount folder (on the simulated
# cloud, or signed in to the fake Google server with at most google-rate
# Drive calls a second, 0 for none), writes `files` small files through the
# drive, waits until every one is uploaded, removes them with `rm -rf` and
# reports how long the removal took and how long the daemon's own passes took
# to empty the queue (polled every 0.2 s through /api/status; nobody asks
# for a sync), or, when the queue is not empty after limit-s seconds (3600),
# how much of it was left. Figures: bench/delete_drain_figures.md.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/drive_lib.sh"
build=$(realpath "${1:-build}")
files=${2:-3000}
cloud=${3:-simulated}
rate=${4:-0}
limit=${5:-3600}
daemon_bin="$build/cmd/halvora/halvora"
fake_bin="$build/internal/gdrive/fake_google_server"
[[ -x "$daemon_bin" && -x "$build/cmd/halvora-mount/halvora-mount" ]] || {
  echo "build halvora and halvora-mount in $build first" >&2; exit 1; }
[[ $cloud != google || -x "$fake_bin" ]] || { echo "build fake_google_server in $build first" >&2; exit 1; }

work=$(mktemp -d)
mkdir -p "$work/home" "$work/mnt"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
api="http://127.0.0.1:$port"
env_args=()
fake=""
if [[ $cloud == google ]]; then
  mkfifo "$work/fake.in"
  "$fake_bin" < "$work/fake.in" > "$work/fake.out" 2>&1 &
  fake=$!
  exec 7> "$work/fake.in"
  for _ in $(seq 100); do grep -q '^READY' "$work/fake.out" && break; sleep 0.1; done
  while read -r key value; do
    case $key in
      HALVORA_GOOGLE_*) env_args+=("$key=$value") ;;
      CLIENT_ID) env_args+=("HALVORA_GOOGLE_CLIENT_ID=$value") ;;
      CLIENT_SECRET) env_args+=("HALVORA_GOOGLE_CLIENT_SECRET=$value") ;;
    esac
  done < "$work/fake.out"
fi
env HOME="$work/home" TMPDIR="$work" HV_AUTOMOUNT_PERIOD_MS=600000 "${env_args[@]}" \
  "$daemon_bin" -cache "$work/cache" -listen "127.0.0.1:$port" -no-browser -mount "$work/mnt" \
  2> "$work/daemon.log" &
daemon=$!
cleanup() {
  kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null || true
  fusermount3 -u "$work/mnt" 2>/dev/null || true
  if [[ -n $fake ]]; then echo quit >&7 || true; exec 7>&-; wait "$fake" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
wait_for_drive "$work/mnt" "$work/daemon.log"
curl -sf -X PUT "$api/api/settings" -d '{"min_free_disk_percent": 1}' > /dev/null

if [[ $cloud == google ]]; then
  auth=$(curl -sf -X POST "$api/api/oauth/start" | python3 -c 'import json,sys; print(json.load(sys.stdin)["auth_url"])')
  callback=$(curl -s -o /dev/null -w '%{redirect_url}' "$auth")
  curl -sf "$callback" > /dev/null
  echo "rate $rate" >&7
fi

stat() {
  curl -sf "$api/api/status" | python3 -c "import json,sys; s = json.load(sys.stdin); print(s['stats']['$1'])"
}

mkdir "$work/mnt/bulk"
python3 - "$work/mnt/bulk" "$files" <<'EOF'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    with open(os.path.join(d, f"f{i}.txt"), "w") as f:
        f.write(f"file {i}\n")
EOF
start=$(date +%s.%N)
until [[ $(stat dirty_files) == 0 ]]; do sleep 0.5; done
echo "uploaded $files files in $(python3 -c "import time; print(f'{time.time() - $start:.1f}')") s"

start=$(date +%s.%N)
rm -rf "$work/mnt/bulk"
removed=$(date +%s.%N)
queued=$(stat pending_ops)
left=0
while :; do
  pending=$(stat pending_ops)
  [[ $pending == 0 ]] && break
  now=$(date +%s.%N)
  if python3 -c "import sys; sys.exit(0 if $now - $removed > $limit else 1)"; then
    left=$pending
    break
  fi
  sleep 0.2
done
done_at=$(date +%s.%N)
python3 - "$start" "$removed" "$done_at" "$files" "$queued" "$cloud" "$rate" "$left" <<'EOF'
import sys
start, removed, done, files, queued, cloud, rate, left = sys.argv[1:]
start, removed, done, files, left = float(start), float(removed), float(done), int(files), int(left)
where = cloud if cloud != "google" else f"fake Google, {rate} calls/s" if rate != "0" else "fake Google, no rate limit"
head = f"{files} files on {where}: rm -rf {removed - start:.1f} s, {queued} queued after it, "
if left:
    gone = files - left
    print(head + f"{left} still queued {done - removed:.0f} s after rm ({gone / (done - removed):.1f} deletes/s)")
else:
    print(head + f"queue empty {done - removed:.1f} s after rm ({files / max(done - removed, 0.001):.0f} deletes/s)")
EOF
