#!/usr/bin/env bash
# Does the drive stay fast after bulk work? By hand, as root:
#
#   bench/drive_after_bulk.sh [build-dir] [bulk-files]
#
# On a busy machine the load moves by half within a minute, so a drive
# measured fresh and measured again a few minutes later differs by the
# machine as much as by what it did in between. Each figure here is
# therefore taken beside a control in the same minute: two drives (two
# daemons on temporary caches, simulated cloud) run side by side, the same
# files on each, and only one of them does the bulk work; rounds alternate
# between them (and rclone), so the load of a round falls on all alike.
#
#   - both drives get a stat folder (1,000 files) and a 64 MiB fio file,
#     and are left until their upload pass has nothing left to send;
#   - `rounds` (4) fresh rounds, each: stat p50 of the 1,000 files, each
#     once, 1.2 s after the last (past the mount's one-second cache, so
#     each stat reaches the server), and fio random 4k reads and writes
#     (one job, 5 s) on every mount in turn, the order reversed each round;
#   - the bulk drive makes `bulk-files` (20000) empty files in one folder;
#     with UPLOAD_FIRST=1 it waits until they are uploaded, so removing
#     them queues as many cloud deletes; then removes them, waits until
#     its upload pass has nothing left to send, and 30 s;
#   - `rounds` after rounds, as before.
# The peer is `rclone mount <local folder> --vfs-cache-mode full`, measured
# in the same rounds (it does the same bulk work in its own folder). Each
# line prints the medians of the rounds and the load average beside them.
# LOAD=1 runs `stress-ng --cpu 8` throughout. ROUNDS=n sets the rounds.
set -euo pipefail
build=$(realpath "${1:-build}")
bulk=${2:-20000}
rounds=${ROUNDS:-4}
daemon_bin="$build/cmd/halvora/halvora"
[[ -x "$daemon_bin" && -x "$build/cmd/halvora-mount/halvora-mount" ]] || {
  echo "build halvora and halvora-mount in $build first" >&2; exit 1; }

work=$(mktemp -d)
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
declare -A port pid
for d in bulk control; do
  mkdir -p "$work/$d/home" "$work/$d/mnt"
  port[$d]=$(free_port)
  HOME="$work/$d/home" TMPDIR="$work/$d" HV_AUTOMOUNT_PERIOD_MS=600000 \
    "$daemon_bin" -cache "$work/$d/cache" -listen "127.0.0.1:${port[$d]}" -no-browser -mount "$work/$d/mnt" \
    2> "$work/$d/daemon.log" &
  pid[$d]=$!
done
mkdir -p "$work/rc-src" "$work/rc-mnt" "$work/rc-cache"
rclone mount "$work/rc-src" "$work/rc-mnt" --vfs-cache-mode full --cache-dir "$work/rc-cache" \
  --log-file "$work/rclone.log" &
rclone_pid=$!
stress=
if [[ "${LOAD:-0}" == 1 ]]; then stress-ng --cpu 8 --quiet & stress=$!; fi
cleanup() {
  [[ -n "$stress" ]] && kill "$stress" 2>/dev/null || true
  for d in bulk control; do
    kill "${pid[$d]}" 2>/dev/null && wait "${pid[$d]}" 2>/dev/null || true
    fusermount3 -u "$work/$d/mnt" 2>/dev/null || true
  done
  fusermount3 -u "$work/rc-mnt" 2>/dev/null || true
  kill "$rclone_pid" 2>/dev/null && wait "$rclone_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for m in bulk/mnt control/mnt rc-mnt; do
  for _ in $(seq 100); do grep -q " $work/$m fuse" /proc/mounts && break; sleep 0.2; done
  grep -q " $work/$m fuse" /proc/mounts || { echo "$m did not mount" >&2; cat "$work"/*/daemon.log >&2; exit 1; }
done
declare -A root=([drive]="$work/bulk/mnt" [control]="$work/control/mnt" [rclone]="$work/rc-mnt")

# Files still to upload and cloud operations queued, from the daemon's API.
api_status() {  # daemon
  curl -s "http://127.0.0.1:${port[$1]}/api/status" | python3 -c '
import json, sys
s = json.load(sys.stdin)
st = s.get("stats") or {}
print(st.get("dirty_files", 0), st.get("pending_ops", 0))'
}
wait_uploaded() {  # daemon
  local dirty ops
  for _ in $(seq 900); do
    read -r dirty ops < <(api_status "$1")
    [[ "$dirty" == 0 ]] && break
    sleep 1
  done
  echo "$dirty $ops"
}

prepare() {  # root
  python3 - "$1" <<'EOF'
import os, sys
d = os.path.join(sys.argv[1], "stat-bench")
os.makedirs(d)
for i in range(1000):
    with open(os.path.join(d, f"f{i:05d}"), "w") as f:
        f.write("x")
with open(os.path.join(sys.argv[1], "fio.dat"), "wb") as f:
    for _ in range(64):
        f.write(os.urandom(1 << 20))
EOF
}

stat_p50() {  # root
  python3 - "$1" <<'EOF'
import os, sys, time
d = os.path.join(sys.argv[1], "stat-bench")
paths = [os.path.join(d, n) for n in sorted(os.listdir(d))]
time.sleep(1.2)
xs = []
for p in paths:
    t = time.perf_counter_ns(); os.stat(p); xs.append((time.perf_counter_ns() - t) / 1000)
xs.sort()
print(f"{xs[len(xs) // 2]:.0f}")
EOF
}

fio_rw() {  # root
  fio --name=rand4k --directory="$1" --filename=fio.dat --size=64m --rw=randrw --bs=4k \
      --ioengine=psync --runtime=5 --time_based --numjobs=1 --output-format=json 2>/dev/null |
    python3 -c 'import json, sys
j = json.load(sys.stdin)["jobs"][0]
print("%.0f" % (j["read"]["iops"] + j["write"]["iops"]))'
}

# Alternating rounds over the three mounts; prints one line per mount with
# the median stat p50 and fio IOPS (reads and writes together) of the rounds.
rounds_of() {  # phase
  local order=(drive control rclone) r t
  declare -A stats fios
  local loads=""
  for r in $(seq "$rounds"); do
    for t in "${order[@]}"; do
      stats[$t]+="$(stat_p50 "${root[$t]}") "
      fios[$t]+="$(fio_rw "${root[$t]}") "
    done
    loads+="$(cut -d' ' -f1 /proc/loadavg) "
    order=("${order[2]}" "${order[0]}" "${order[1]}")
  done
  for t in drive control rclone; do
    python3 - "$1" "$t" "${stats[$t]}" "${fios[$t]}" "$loads" <<'EOF'
import statistics, sys
phase, who, st, fi, loads = sys.argv[1:]
st = [float(x) for x in st.split()]; fi = [float(x) for x in fi.split()]
print(f"{phase:6} {who:8} stat_p50_us={statistics.median(st):.0f} fio_rw_iops={statistics.median(fi):.0f}"
      f"  rounds: stat {' '.join(f'{x:.0f}' for x in st)} / fio {' '.join(f'{x:.0f}' for x in fi)}  load {loads}")
EOF
  done
}

bulk_run() {  # root daemon-or-empty
  python3 - "$1" "$bulk" <<'EOF'
import os, sys, time
d = os.path.join(sys.argv[1], "bulk"); n = int(sys.argv[2])
os.makedirs(d, exist_ok=True)
t = time.perf_counter()
for i in range(n):
    fd = os.open(os.path.join(d, f"b{i:06d}"), os.O_CREAT | os.O_WRONLY | os.O_EXCL, 0o644); os.close(fd)
print(f"bulk_creates_per_s={n/(time.perf_counter()-t):.0f}", end=" ")
EOF
  [[ -n "$2" && "${UPLOAD_FIRST:-0}" == 1 ]] && echo -n "uploaded: $(wait_uploaded "$2" | cut -d' ' -f1) left "
  python3 - "$1" "$bulk" <<'EOF'
import os, sys, time
d = os.path.join(sys.argv[1], "bulk"); n = int(sys.argv[2])
t = time.perf_counter()
for i in range(n):
    os.unlink(os.path.join(d, f"b{i:06d}"))
print(f"bulk_unlinks_per_s={n/(time.perf_counter()-t):.0f}")
EOF
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)  bulk=$bulk  rounds=$rounds  LOAD=${LOAD:-0}  UPLOAD_FIRST=${UPLOAD_FIRST:-0}"
for t in drive control rclone; do prepare "${root[$t]}"; done
for d in bulk control; do wait_uploaded "$d" > /dev/null; done
rounds_of fresh
echo "drive  bulk: $(bulk_run "${root[drive]}" bulk)"
echo "rclone bulk: $(bulk_run "${root[rclone]}" "")"
read -r dirty ops < <(wait_uploaded bulk)
echo "drive queue after bulk: dirty=$dirty cloud_ops=$ops"
sleep 30
echo "drive queue 30 s later: cloud_ops=$(api_status bulk | cut -d' ' -f2)"
rounds_of after
echo "drive queue at the end: cloud_ops=$(api_status bulk | cut -d' ' -f2)"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
