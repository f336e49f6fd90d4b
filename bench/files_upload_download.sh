#!/bin/sh
# The dashboard's upload and download of one large file against cp of the
# same file on the same disk (each followed by sync, so every figure counts
# the bytes reaching the disk), the daemon's resident memory while the
# upload runs, and the listing of a folder of 10,000 files.
#
# usage: bench/files_upload_download.sh [build dir] [MiB, default 1024]
set -eu
build=${1:-build}
mib=${2:-1024}
bin=$(realpath "$build/cmd/halvora/halvora")
work=$(mktemp -d "${TMPDIR:-/tmp}/hv-files-bench-XXXXXX")
port=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
api="http://127.0.0.1:$port"
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home" "$work/in"
HOME="$work/home" "$bin" -cache "$work/cache" -listen "127.0.0.1:$port" -no-browser >"$work/daemon.log" 2>&1 &
pid=$!
for _ in $(seq 1 300); do
  grep -q "Halvora running" "$work/daemon.log" && break
  sleep 0.1
done
# Keep the uploaded file local whatever the disk's free space.
curl -s -X PUT -H 'Content-Type: application/json' --data '{"min_free_disk_percent": 1}' "$api/api/settings" >/dev/null

now() { date +%s.%N; }
rate() { python3 -c "print('%.0f' % ($mib / ($2 - $1)))"; }

head -c "$((mib * 1024 * 1024))" /dev/urandom >"$work/in/big.bin"
sync

t0=$(now)
cp "$work/in/big.bin" "$work/in/copy.bin"
sync
t1=$(now)
rm -f "$work/in/copy.bin"
sync
cp_rate=$(rate "$t0" "$t1")

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
rss0=$(rss)
echo "$rss0" >"$work/peak"
# The flag exists before the watcher starts, or it may see none and stop at once.
touch "$work/watch"
(
  peak=$rss0
  while [ -e "$work/watch" ]; do
    r=$(rss)
    [ "$r" -gt "$peak" ] && peak=$r
    echo "$peak" >"$work/peak"
    sleep 0.05
  done
) &
watcher=$!
t0=$(now)
curl -s -o "$work/up.json" -F "files=@$work/in/big.bin" "$api/api/files/upload"
sync
t1=$(now)
rm -f "$work/watch"
wait "$watcher" || true
up_rate=$(rate "$t0" "$t1")
peak=$(cat "$work/peak")
inode=$(python3 -c "import json;print(json.load(open('$work/up.json'))['uploaded'][0]['inode'])")

t0=$(now)
curl -s -o "$work/in/down.bin" "$api/api/files/download?inode=$inode"
sync
t1=$(now)
down_rate=$(rate "$t0" "$t1")
cmp -s "$work/in/big.bin" "$work/in/down.bin" || { echo "downloaded bytes differ" >&2; exit 1; }
rm -f "$work/in/down.bin"

# 10,000 small files in one folder, sent as one form.
curl -s -o /dev/null -H 'Content-Type: application/json' --data '{"parent_path":"/","name":"many"}' \
  "$api/api/files/mkdir"
python3 - "$work/form" <<'EOF'
import sys
b = b"hvbench"
with open(sys.argv[1], "wb") as f:
    f.write(b"--" + b + b'\r\nContent-Disposition: form-data; name="parent_path"\r\n\r\n/many\r\n')
    for i in range(10000):
        f.write(b"--" + b + b'\r\nContent-Disposition: form-data; name="files"; filename="f%05d.txt"\r\n'
                b"Content-Type: text/plain\r\n\r\nx\r\n" % i)
    f.write(b"--" + b + b"--\r\n")
EOF
curl -s -o /dev/null -H 'Content-Type: multipart/form-data; boundary=hvbench' --data-binary "@$work/form" \
  "$api/api/files/upload"
list_ms=$(python3 - "$api" <<'EOF'
import json, statistics, sys, time, urllib.request
url = sys.argv[1] + "/api/files?path=/many"
times = []
for _ in range(7):
    t = time.perf_counter()
    n = len(json.load(urllib.request.urlopen(url))["nodes"])
    times.append(time.perf_counter() - t)
assert n == 10000, n
print("%.0f" % (statistics.median(times) * 1000))
EOF
)

echo "cp (floor):          $cp_rate MiB/s"
echo "upload:              $up_rate MiB/s ($(python3 -c "print('%.2f' % ($up_rate / $cp_rate))")x cp)"
echo "download:            $down_rate MiB/s ($(python3 -c "print('%.2f' % ($down_rate / $cp_rate))")x cp)"
echo "resident during upload: +$(((peak - rss0) / 1024)) MiB (from $((rss0 / 1024)) MiB)"
echo "listing of 10,000 files: $list_ms ms (median of 7)"
