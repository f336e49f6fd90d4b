#!/usr/bin/env bash
# Does the drive stay fast after bulk work? By hand, as root:
#
#   bench/drive_after_bulk.sh [build-dir] [bulk-files]
#
# Mounts the drive (daemon on a temporary cache, simulated cloud) and, as
# the peer, rclone mount of a local folder with its full VFS cache, then for
# each in turn:
#   - stat p50 of 1,000 files, each once, 2 s after anything was touched
#     (past the mount's one-second cache, so each stat reaches the server),
#     three times, the median of the three;
#   - fio random 4k reads and writes (64 MiB file, one job, 10 s);
#   - makes `bulk-files` (20000) empty files in one folder and removes them;
#   - waits until the daemon's upload pass has nothing left to send (the
#     cloud deletes are left queued, as a user would leave them) and 30 s;
#   - stat and fio again.
# LOAD=1 runs `stress-ng --cpu 8` throughout. PERF=file records the
# daemon's samples (perf record -g) during the second fio run.
set -euo pipefail
build=$(realpath "${1:-build}")
bulk=${2:-20000}
daemon_bin="$build/cmd/halvora/halvora"
[[ -x "$daemon_bin" && -x "$build/cmd/halvora-mount/halvora-mount" ]] || {
  echo "build halvora and halvora-mount in $build first" >&2; exit 1; }

work=$(mktemp -d)
mkdir -p "$work/home" "$work/mnt" "$work/rc-src" "$work/rc-mnt" "$work/rc-cache"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
HOME="$work/home" TMPDIR="$work" HV_AUTOMOUNT_PERIOD_MS=600000 \
  "$daemon_bin" -cache "$work/cache" -listen "127.0.0.1:$port" -no-browser -mount "$work/mnt" \
  2> "$work/daemon.log" &
daemon=$!
rclone mount "$work/rc-src" "$work/rc-mnt" --vfs-cache-mode full --cache-dir "$work/rc-cache" \
  --log-file "$work/rclone.log" &
rclone_pid=$!
stress=
if [[ "${LOAD:-0}" == 1 ]]; then stress-ng --cpu 8 --quiet & stress=$!; fi
cleanup() {
  [[ -n "$stress" ]] && kill "$stress" 2>/dev/null || true
  kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null || true
  fusermount3 -u "$work/mnt" 2>/dev/null || true
  fusermount3 -u "$work/rc-mnt" 2>/dev/null || true
  kill "$rclone_pid" 2>/dev/null && wait "$rclone_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for m in mnt rc-mnt; do
  for _ in $(seq 100); do grep -q " $work/$m fuse" /proc/mounts && break; sleep 0.2; done
  grep -q " $work/$m fuse" /proc/mounts || { echo "$m did not mount" >&2; cat "$work/daemon.log" >&2; exit 1; }
done

# Counts of the daemon's API: files still to upload and cloud operations queued.
api_status() {
  curl -s "http://127.0.0.1:$port/api/status" | python3 -c '
import json, sys
s = json.load(sys.stdin)
st = s.get("stats") or {}
print(st.get("dirty_files", 0), st.get("pending_ops", 0))'
}

measure() {  # label root
  python3 - "$2" <<'EOF'
import os, sys, time
d = os.path.join(sys.argv[1], "stat-bench")
if not os.path.isdir(d):
    os.makedirs(d)
    for i in range(1000):
        with open(os.path.join(d, f"f{i:05d}"), "w") as f:
            f.write("x")
paths = [os.path.join(d, n) for n in sorted(os.listdir(d))]
p50s, p99s = [], []
for _ in range(3):
    time.sleep(2)
    xs = []
    for p in paths:
        t = time.perf_counter_ns(); os.stat(p); xs.append((time.perf_counter_ns() - t) / 1000)
    xs.sort()
    p50s.append(xs[len(xs) // 2]); p99s.append(xs[int(len(xs) * .99)])
print(f"stat_p50_us={sorted(p50s)[1]:.1f} stat_p99_us={sorted(p99s)[1]:.1f}")
EOF
  local perf_pid=
  if [[ -n "${PERF:-}" && "$1" == drive-after ]]; then
    perf record -g -p "$daemon" -o "$PERF" -- sleep 10 2>/dev/null & perf_pid=$!
  fi
  fio --name=rand4k --directory="$2" --filename=fio.dat --size=64m --rw=randrw --bs=4k \
      --ioengine=psync --runtime=10 --time_based --numjobs=1 --output-format=json 2>/dev/null |
    python3 -c 'import json, sys
j = json.load(sys.stdin)["jobs"][0]
print("fio_read_iops=%.0f fio_write_iops=%.0f" % (j["read"]["iops"], j["write"]["iops"]))'
  [[ -n "$perf_pid" ]] && wait "$perf_pid" || true
}

bulk_run() {  # root
  python3 - "$1" "$bulk" <<'EOF'
import os, sys, time
d = os.path.join(sys.argv[1], "bulk"); n = int(sys.argv[2])
os.makedirs(d, exist_ok=True)
t = time.perf_counter()
for i in range(n):
    fd = os.open(os.path.join(d, f"b{i:06d}"), os.O_CREAT | os.O_WRONLY | os.O_EXCL, 0o644); os.close(fd)
c = time.perf_counter() - t; t = time.perf_counter()
for i in range(n):
    os.unlink(os.path.join(d, f"b{i:06d}"))
print(f"bulk_creates_per_s={n/c:.0f} bulk_unlinks_per_s={n/(time.perf_counter()-t):.0f}")
EOF
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)  bulk=$bulk  LOAD=${LOAD:-0}"
for pair in "drive=$work/mnt" "rclone=$work/rc-mnt"; do
  label=${pair%%=*}; root=${pair#*=}
  echo "$label fresh: $(measure "$label-fresh" "$root" | tr '\n' ' ')"
  echo "$label bulk:  $(bulk_run "$root")"
  if [[ $label == drive ]]; then
    for _ in $(seq 600); do
      read -r dirty ops < <(api_status)
      [[ "$dirty" == 0 ]] && break
      sleep 1
    done
    echo "drive queue after bulk: dirty=$dirty cloud_ops=$ops"
  fi
  sleep 30
  echo "$label after: $(measure "$label-after" "$root" | tr '\n' ' ')"
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
