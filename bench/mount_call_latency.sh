#!/usr/bin/env bash
# What one metadata call through the mounted drive costs, and how much of it
# is the caller's own wake-up, by hand, as root:
#
#   bench/mount_call_latency.sh [build-dir]
#   ROUNDS=3 CALLS=3000 CPU=3
#
# Starts the daemon on a temporary cache and mount folder, then times fchmod,
# utime and a 100-byte pwrite on one open file (CALLS each, p50 and mean),
# round after round, the placements taking turns within each round:
#   plain   the same calls on a folder of the local disk;
#   free    the caller left to the scheduler, as a user's program is;
#   pinned  the caller held on core CPU, nothing else there;
#   warm    the same, with a spinning idle-policy thread on that core, so
#           the core never halts while the caller waits (what the wake-up
#           costs when the core is awake);
#   shared  the caller and every thread of the mount program held on core
#           CPU, so the answer wakes the caller from its own core (no
#           cross-core wake-up at all);
#   floor   (when bench/fuse_floor is built) the caller free, the calls
#           through fuse_floor, a FUSE file system that passes each call to
#           a local folder with nothing behind it, in libfuse's own
#           multi-threaded loop; floor1 the same in one thread (-s). What
#           the kernel's FUSE trip alone costs here.
# The daemon's own time per call comes from its trace (HV_NFS_DEBUG).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/drive_lib.sh"
build=$(realpath "${1:-build}")
rounds=${ROUNDS:-3}
calls=${CALLS:-3000}
cpu=${CPU:-3}
daemon_bin="$build/cmd/halvora/halvora"
[[ -x "$daemon_bin" && -x "$build/cmd/halvora-mount/halvora-mount" ]] || {
  echo "build halvora and halvora-mount in $build first" >&2; exit 1; }

work=$(mktemp -d)
mkdir -p "$work/home" "$work/mnt" "$work/plain"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
HV_NFS_DEBUG=1 HOME="$work/home" TMPDIR="$work" \
  "$daemon_bin" -cache "$work/cache" -listen "127.0.0.1:$port" -no-browser -mount "$work/mnt" \
  2> "$work/daemon.log" &
daemon=$!
spinner=
floors=()
cleanup() {
  [[ -n $spinner ]] && kill "$spinner" 2>/dev/null || true
  for f in floor floor1; do
    grep -qs " $work/$f " /proc/mounts && { fusermount3 -u "$work/$f" 2>/dev/null || umount -l "$work/$f" || true; }
  done
  for p in "${floors[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null || true
  fusermount3 -u "$work/mnt" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
wait_for_drive "$work/mnt" "$work/daemon.log"
mount_pid=$(pgrep -f "halvora-mount.*$work/mnt" | head -1)
places="plain free pinned warm shared"
if [[ -x $build/bench/fuse_floor ]]; then
  for f in floor floor1; do
    mkdir -p "$work/$f" "$work/$f-back"
    opts=(-f); [[ $f == floor1 ]] && opts+=(-s)
    "$build/bench/fuse_floor" "$work/$f-back" "$work/$f" "${opts[@]}" 2>>"$work/floor.log" &
    floors+=("$!")
    for _ in $(seq 50); do grep -qs " $work/$f fuse" /proc/mounts && break; sleep 0.1; done
    grep -qs " $work/$f fuse" /proc/mounts || { echo "fuse_floor did not mount" >&2; cat "$work/floor.log" >&2; exit 1; }
  done
  places+=" floor floor1"
fi

cat > "$work/calls.py" <<'EOF'
import os, sys, time
folder, calls = sys.argv[1], int(sys.argv[2])
os.makedirs(folder, exist_ok=True)
path = os.path.join(folder, "f")
open(path, "w").close()
fd = os.open(path, os.O_WRONLY)
out = []
for name, fn in (("fchmod", lambda i: os.fchmod(fd, 0o644 if i % 2 else 0o600)),
                 ("utime", lambda i: os.utime(fd, (i, i))),
                 ("pwrite", lambda i: os.pwrite(fd, b"x" * 100, 0))):
    ts = []
    for i in range(calls):
        t = time.perf_counter_ns()
        fn(i)
        ts.append(time.perf_counter_ns() - t)
    ts.sort()
    out.append(f"{name} {ts[calls // 2] / 1000:.1f}/{sum(ts) / calls / 1000:.1f}")
os.close(fd)
print("  ".join(out))
EOF
spin_src="$work/spin.c"
echo 'int main(void) { for (;;) __asm__ volatile("pause"); }' > "$spin_src"
cc -O2 -o "$work/spin" "$spin_src"

echo "machine: $(nproc) cores, $(uname -r); load $(cut -d' ' -f1-3 /proc/loadavg); p50/mean in µs"
for r in $(seq "$rounds"); do
  for place in $places; do
    dir="$work/mnt/r$r-$place"
    case $place in
      plain) python3 "$work/calls.py" "$work/plain/r$r" "$calls" | sed "s/^/round $r $place:  /" ; continue ;;
      free) line=$(python3 "$work/calls.py" "$dir" "$calls") ;;
      floor|floor1) line=$(python3 "$work/calls.py" "$work/$place/r$r" "$calls") ;;
      pinned) line=$(taskset -c "$cpu" python3 "$work/calls.py" "$dir" "$calls") ;;
      warm)
        chrt -i 0 taskset -c "$cpu" "$work/spin" & spinner=$!
        line=$(taskset -c "$cpu" python3 "$work/calls.py" "$dir" "$calls")
        kill "$spinner"; wait "$spinner" 2>/dev/null || true; spinner= ;;
      shared)
        taskset -a -p -c "$cpu" "$mount_pid" >/dev/null
        line=$(taskset -c "$cpu" python3 "$work/calls.py" "$dir" "$calls")
        taskset -a -p -c "0-$(($(nproc) - 1))" "$mount_pid" >/dev/null ;;
    esac
    echo "round $r $place:  $line"
  done
done
python3 - "$work/daemon.log" <<'EOF'
import re, sys
times = {}
for line in open(sys.argv[1]):
    m = re.search(r" (SETATTR|WRITE) .*\((\d+) us", line)
    if m:
        times.setdefault(m.group(1), []).append(int(m.group(2)))
for k, v in sorted(times.items()):
    v.sort()
    print(f"daemon's own time: {k} p50 {v[len(v) // 2]} µs, mean {sum(v) / len(v):.1f} µs ({len(v)} calls)")
EOF
