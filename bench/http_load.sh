#!/bin/bash
# Measures the dashboard's listener by hand against the real daemon on a
# temporary cache and a free port:
#   1. kept-alive requests with 8 event streams open: GET /api/status at a
#      fixed 1,000 requests a second (http_load), then wrk's own pace;
#   2. the status while 1,000 slow clients and 200 event streams are held.
#   bench/http_load.sh [build-dir]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
daemon=$build/cmd/halvora/halvora
load=$build/bench/http_load
[ -x "$daemon" ] && [ -x "$load" ] || { echo "build halvora and http_load first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
ulimit -n 8192

tmp=$(mktemp -d /tmp/hv-http-load.XXXXXX)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$tmp/home"
HOME=$tmp/home "$daemon" -cache "$tmp/cache" -mount "$tmp/mnt" -listen "127.0.0.1:$port" -no-browser \
  2>"$tmp/daemon.log" &
pid=$!
trap 'kill -TERM $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$tmp"' EXIT
for _ in $(seq 100); do grep -q "Halvora running" "$tmp/daemon.log" && break; sleep 0.1; done
url=http://127.0.0.1:$port/api/status

echo "== 1. kept-alive requests, 8 event streams open"
"$load" -port "$port" -streams 8 -rate 1000 -conns 8 -seconds 10
"$load" -port "$port" -streams 8 -rate 1 -conns 1 -seconds 12 >/dev/null &
sleep 2
wrk -t2 -c8 -d8s --latency "$url" | sed -n '/Latency Distribution/,/Requests\/sec/p'
wait $!

echo "== 2. the status with 1,000 slow clients and 200 event streams held"
"$load" -port "$port" -slow 1000 -streams 200 -rate 200 -conns 4 -seconds 15
"$load" -port "$port" -slow 1000 -streams 200 -rate 1 -conns 1 -seconds 14 >/dev/null &
sleep 4
wrk -t2 -c4 -d8s --latency "$url" | sed -n '/Latency Distribution/,/Requests\/sec/p'
wait $! || true
echo "daemon threads at the end: $(ls /proc/$pid/task | wc -l)"
