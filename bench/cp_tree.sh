#!/usr/bin/env bash
# `cp -a` of a source-checkout-like tree into the mounted drive, by hand, as
# root:
#
#   bench/cp_tree.sh [build-dir]
#   ROUNDS=5 ENTRIES=7500 ONLY=drive|plain KEEP_LOG=file DAEMON=/path/to/halvora
#   STRACE=1  also counts the system calls of cp and of the mount program
#             in one extra round (strace -f -c), after the timed ones
#   MOUNT_LOG=file keeps the mount program's log (HALVORA_MOUNT_LOG)
#   FLOOR=1   also copies, each round, into bench/fuse_floor: a FUSE file
#             system that passes every call to a local folder, with no
#             server behind it (FLOOR_OPTS: more of its FUSE options, -s for
#             one thread). What FUSE's own trips cost on this machine.
#
# Makes a tree of ENTRIES entries (folders, small files of mixed sizes, a few
# symbolic links, modes and times of all sorts) on the local disk, then per
# round times `cp -a` of it into a fresh folder on the same disk and into a
# fresh folder of the drive of the real daemon: its own cache and home, the
# simulated cloud, the upload pass and every other background loop running,
# the drive mounted by halvora-mount as for a user. After each copy `cp`'s
# exit status and `diff -r` (names, bytes, link targets) must be clean, and
# the modes, owners, modification times and link targets must read back the
# same. Prints each round and the medians.
#
# DAEMON measures another build's daemon (its halvora-mount must sit beside it
# as ../halvora-mount/halvora-mount, as in a build folder).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
rounds=${ROUNDS:-5}
entries=${ENTRIES:-7500}
only=${ONLY:-}
daemon_bin=${DAEMON:-$build/cmd/halvora/halvora}
[[ -x "$daemon_bin" && -x "$(dirname "$daemon_bin")/../halvora-mount/halvora-mount" ]] || {
  echo "build halvora and halvora-mount first (or point DAEMON at a build's halvora)" >&2; exit 1; }

work=$(mktemp -d /var/tmp/cp-tree.XXXXXX)
daemon_pid=
floor_pid=
cleanup() {
  if [[ -n $floor_pid ]]; then
    fusermount3 -u "$work/floor" 2>/dev/null || umount -l "$work/floor" 2>/dev/null || true
    kill "$floor_pid" 2>/dev/null || true
    wait "$floor_pid" 2>/dev/null || true
  fi
  if [[ -n $daemon_pid ]]; then
    kill "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  # The daemon unmounts its drive when it stops; one left by a killed daemon
  # is ours to take down, found by its exact path.
  if grep -qs " $work/mnt " /proc/self/mounts; then fusermount3 -u "$work/mnt" 2>/dev/null || umount -l "$work/mnt" || true; fi
  [[ -n ${KEEP_LOG:-} && -f $work/daemon.log ]] && cp "$work/daemon.log" "$KEEP_LOG"
  rm -rf "$work"
}
trap cleanup EXIT

# The tree: a fixed seed, so every run copies the same thing.
python3 - "$work/src" "$entries" <<'EOF'
import os, random, sys
top, total = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
os.makedirs(top)
dirs, made, depth = [top], 1, {top: 0}
exts = [".c", ".h", ".py", ".md", ".json", ".txt", ".cpp", ".sh", ".rs", ".go"]
files, links = [], []
while made < total:
    r = rng.random()
    # Mostly into one of the newer folders, as a checkout fills a module.
    parent = rng.choice(dirs[-40:]) if rng.random() < 0.8 else rng.choice(dirs)
    if r < 0.09 and len(dirs) < total // 8 and depth[parent] < 7:
        d = os.path.join(parent, f"dir{made:05d}")
        os.mkdir(d)
        dirs.append(d)
        depth[d] = depth[parent] + 1
    elif r < 0.10 and files:
        # A relative link to a file made earlier, or one left dangling.
        l = os.path.join(parent, f"link{made:05d}")
        target = rng.choice(files)
        rel = os.path.relpath(target, parent) if rng.random() < 0.9 else "missing/file.txt"
        os.symlink(rel, l)
        links.append(l)
    else:
        f = os.path.join(parent, f"file{made:05d}{rng.choice(exts)}")
        # Mostly a few KiB, now and then tens or hundreds, a few empty.
        x = rng.random()
        size = 0 if x < 0.03 else rng.randint(1, 4096) if x < 0.7 else rng.randint(4096, 32768) if x < 0.95 else rng.randint(32768, 400000)
        with open(f, "wb") as fh:
            fh.write(rng.randbytes(size))
        os.chmod(f, rng.choice([0o644, 0o644, 0o644, 0o755, 0o600, 0o664, 0o444]))
        files.append(f)
    made += 1
# Times from the past, folders last (making entries in them moves theirs).
for p in files + links:
    t = rng.randint(1_300_000_000, 1_700_000_000)
    os.utime(p, (t, t), follow_symlinks=False)
for d in reversed(dirs):
    os.chmod(d, rng.choice([0o755, 0o755, 0o775, 0o700]))
    t = rng.randint(1_300_000_000, 1_700_000_000)
    os.utime(d, (t, t))
EOF
echo "tree: $(find "$work/src" | wc -l) entries ($(find "$work/src" -type d | wc -l) folders," \
  "$(find "$work/src" -type f | wc -l) files, $(find "$work/src" -type l | wc -l) links)," \
  "$(du -sh --apparent-size "$work/src" | cut -f1)"
links=$(find "$work/src" -type l | wc -l)

start_daemon() {
  mkdir -p "$work/home" "$work/mnt"
  local api=$((20000 + RANDOM % 20000))
  HOME=$work/home HALVORA_MOUNT_LOG=${MOUNT_LOG:-} "$daemon_bin" -cache "$work/cache" -mount "$work/mnt" \
    -listen "127.0.0.1:$api" -no-browser 2>"$work/daemon.log" &
  daemon_pid=$!
  for _ in $(seq 150); do
    grep -q " $work/mnt fuse.halvora " /proc/mounts && return
    sleep 0.2
  done
  echo "the drive did not mount" >&2
  cat "$work/daemon.log" >&2
  exit 1
}

# Checks a copy: cp's status, diff -r, then what diff does not look at. The
# drive keeps no symbolic links and keeps times in whole seconds (as its
# store records them), so there cp must have failed on the links alone
# ("cannot create symbolic link"), and times are compared to the second.
check_copy() {
  local src=$1 dst=$2 rc=$3 errs=$4 kind=$5 tfmt='%T@' find_args=()
  if [[ $kind == drive ]]; then
    tfmt='%Ts' find_args=(-not -type l)
    local other
    other=$(grep -vc "cannot create symbolic link" "$errs" || true)
    [[ $other == 0 ]] || { echo "cp -a into the drive:" >&2; grep -v "cannot create symbolic link" "$errs" | head >&2; exit 1; }
    [[ $rc == 0 || $(grep -c . "$errs") == "$links" ]] || { echo "cp -a exited $rc" >&2; exit 1; }
  else
    [[ $rc == 0 && ! -s $errs ]] || { echo "cp -a exited $rc:" >&2; head "$errs" >&2; exit 1; }
  fi
  local diff_args=(-r --no-dereference)
  [[ $kind == drive ]] && diff_args+=(-x 'link*')
  diff "${diff_args[@]}" "$src" "$dst" >/dev/null || { echo "diff -r: $dst differs" >&2; diff "${diff_args[@]}" "$src" "$dst" | head >&2; exit 1; }
  local a b
  a=$(cd "$src" && find . "${find_args[@]}" -printf "%p %y %m %U:%G $tfmt %l\n" | sort)
  b=$(cd "$dst" && find . "${find_args[@]}" -printf "%p %y %m %U:%G $tfmt %l\n" | sort)
  [[ $a == "$b" ]] || { echo "modes, owners, times or links differ in $dst:" >&2; diff <(echo "$a") <(echo "$b") | head >&2; exit 1; }
}

time_copy() {  # prints seconds
  local dst=$1 kind=$2 t0 t1 rc=0
  t0=$(date +%s.%N)
  cp -a "$work/src" "$dst" 2>"$work/cp.err" || rc=$?
  t1=$(date +%s.%N)
  check_copy "$work/src" "$dst" "$rc" "$work/cp.err" "$kind"
  echo "$t1 - $t0" | bc
}

median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

[[ $only == plain ]] || start_daemon
if [[ ${FLOOR:-} == 1 ]]; then
  [[ -x $build/bench/fuse_floor ]] || { echo "build fuse_floor first (ninja -C $build fuse_floor)" >&2; exit 1; }
  mkdir -p "$work/floor-back" "$work/floor"
  # shellcheck disable=SC2086
  "$build/bench/fuse_floor" "$work/floor-back" "$work/floor" -f ${FLOOR_OPTS:-} 2>"$work/floor.log" &
  floor_pid=$!
  for _ in $(seq 50); do grep -q " $work/floor fuse" /proc/mounts && break; sleep 0.1; done
  grep -q " $work/floor fuse" /proc/mounts || { echo "fuse_floor did not mount" >&2; cat "$work/floor.log" >&2; exit 1; }
fi
mkdir -p "$work/plain"
echo "machine: $(nproc) cores, $(uname -r); load before $(cut -d' ' -f1-3 /proc/loadavg)"
plain=() drive=() floor=()
for r in $(seq "$rounds"); do
  # Nothing of the tree's reading is left to chance: it is in the page cache.
  cat $(find "$work/src" -type f) >/dev/null
  line="round $r:"
  if [[ $only != drive ]]; then
    s=$(time_copy "$work/plain/r$r" plain); plain+=("$s"); line+=" plain ${s}s"
    rm -rf "$work/plain/r$r"
  fi
  if [[ -n $floor_pid ]]; then
    s=$(time_copy "$work/floor/r$r" plain); floor+=("$s"); line+=" fuse floor ${s}s"
    rm -rf "$work/floor/r$r"
  fi
  if [[ $only != plain ]]; then
    s=$(time_copy "$work/mnt/r$r" drive); drive+=("$s"); line+=" drive ${s}s"
  fi
  echo "$line  (load $(cut -d' ' -f1 /proc/loadavg))"
done
pm= dm=
[[ ${#plain[@]} -gt 0 ]] && pm=$(printf '%s\n' "${plain[@]}" | median)
[[ ${#drive[@]} -gt 0 ]] && dm=$(printf '%s\n' "${drive[@]}" | median)
echo "median: plain ${pm:-—} s, drive ${dm:-—} s$( [[ -n $pm && -n $dm ]] && printf ', drive / plain %.1f×' "$(echo "$dm / $pm" | bc -l)")"
if [[ ${#floor[@]} -gt 0 ]]; then
  fm=$(printf '%s\n' "${floor[@]}" | median)
  echo "median: fuse floor $fm s$( [[ -n $pm ]] && printf ', floor / plain %.1f×' "$(echo "$fm / $pm" | bc -l)")$( [[ -n $dm ]] && printf ', drive / floor %.1f×' "$(echo "$dm / $fm" | bc -l)")"
fi
echo "load after $(cut -d' ' -f1-3 /proc/loadavg)"

if [[ ${STRACE:-} == 1 && -n $daemon_pid ]]; then
  mount_pid=$(pgrep -f -- "halvora-mount.* $work/mnt" | head -1 || true)
  [[ -n $mount_pid ]] || mount_pid=$(pgrep -P "$daemon_pid" -f halvora-mount | head -1 || true)
  strace -f -c -o "$work/strace.mount" -p "$mount_pid" &
  tracer=$!
  sleep 1
  strace -f -c -w -o "$work/strace.cp" cp -a "$work/src" "$work/mnt/traced" 2>/dev/null || true
  kill -INT "$tracer"; wait "$tracer" 2>/dev/null || true
  echo "--- cp -a (strace -f -c)"; head -30 "$work/strace.cp"
  echo "--- halvora-mount pid $mount_pid (strace -f -c)"; head -30 "$work/strace.mount"
fi
