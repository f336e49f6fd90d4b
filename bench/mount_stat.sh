#!/usr/bin/env bash
# stat and `ls -l` through the mounted drive, by hand, as root:
#
#   bench/mount_stat.sh [build-dir] [entries]
#
# Starts the daemon on a temporary cache and mount folder, makes a folder of
# `entries` small files through the drive and times, through halvora-mount,
# through a kernel NFS mount of the same daemon's server (when mount.nfs is
# there) and on the local disk:
#   - stat of one file again and again (p50, p99): what a warm cache costs;
#   - stat of every file once, right after they were listed (p50);
#   - stat of every file once, 2 s after anything was touched (p50): past a
#     one-second cache, what a build tool or `find` sees on a second pass;
#   - `ls -l` of the folder, back to back and 2 s apart (median of 5).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/drive_lib.sh"
build=$(realpath "${1:-build}")
entries=${2:-1000}
daemon_bin="$build/cmd/halvora/halvora"
[[ -x "$daemon_bin" && -x "$build/cmd/halvora-mount/halvora-mount" ]] || {
  echo "build halvora and halvora-mount in $build first" >&2; exit 1; }

work=$(mktemp -d)
mkdir -p "$work/home" "$work/mnt" "$work/knfs" "$work/local"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
HOME="$work/home" TMPDIR="$work" HV_AUTOMOUNT_PERIOD_MS=600000 \
  "$daemon_bin" -cache "$work/cache" -listen "127.0.0.1:$port" -no-browser -mount "$work/mnt" \
  2> "$work/daemon.log" &
daemon=$!
knfs_mounted=0
cleanup() {
  [[ $knfs_mounted == 1 ]] && umount -f "$work/knfs" 2>/dev/null || true
  kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null || true
  fusermount3 -u "$work/mnt" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
wait_for_drive "$work/mnt" "$work/daemon.log"

roots=("halvora-mount=$work/mnt")
nfsport=$(cat "$work/cache/nfs-port" 2>/dev/null || true)
if [[ -n "$nfsport" ]] && command -v mount.nfs >/dev/null &&
   mount -t nfs -o "vers=3,tcp,port=$nfsport,mountport=$nfsport,nolock" "127.0.0.1:/Halvora" "$work/knfs" 2>/dev/null; then
  knfs_mounted=1
  roots+=("kernel-nfs=$work/knfs")
fi
roots+=("local-disk=$work/local")

python3 - "$entries" "${roots[@]}" <<'EOF'
import os, statistics, subprocess, sys, time

entries = int(sys.argv[1])
roots = [r.split("=", 1) for r in sys.argv[2:]]

def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * p))]

def stat_each(paths):
    out = []
    for p in paths:
        t = time.perf_counter_ns()
        os.stat(p)
        out.append((time.perf_counter_ns() - t) / 1000)
    return out

def ls_ms(d):
    t = time.perf_counter()
    subprocess.run(["ls", "-l", d], stdout=subprocess.DEVNULL, check=True)
    return (time.perf_counter() - t) * 1000

made = set()
print(f"{'where':<15} {'stat one p50':>13} {'p99':>7} {'after list':>11} {'after 2 s':>10} {'ls -l warm':>11} {'ls -l 2 s':>10}")
for label, root in roots:
    d = os.path.join(root, "stat-bench")
    if label == "kernel-nfs":
        d = os.path.join(root, "stat-bench")  # the same files, made through halvora-mount
    elif d not in made:
        os.makedirs(d, exist_ok=True)
        for i in range(entries):
            with open(os.path.join(d, f"file-{i:05d}.txt"), "w") as f:
                f.write("x" * (i % 100))
        made.add(d)
    paths = [os.path.join(d, n) for n in sorted(os.listdir(d))]
    one = stat_each([paths[0]] * 20000)
    os.listdir(d)
    after_list = stat_each(paths)
    time.sleep(2)
    after_pause = stat_each(paths)
    warm = [ls_ms(d) for _ in range(5)]
    paused = []
    for _ in range(5):
        time.sleep(2)
        paused.append(ls_ms(d))
    print(f"{label:<15} {pct(one, .5):>10.1f} µs {pct(one, .99):>7.1f} {pct(after_list, .5):>8.1f} µs "
          f"{pct(after_pause, .5):>7.1f} µs {statistics.median(warm):>8.2f} ms {statistics.median(paused):>7.2f} ms")
EOF
