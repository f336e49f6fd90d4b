# Sourced by the NFS benchmark scripts: builds a benchmark program, prints
# its libnfs-API figures, then has it serve and times nfs-cp copying a file
# to and back from it, so the server and the drive are measured alike.
#   nfs_bench_run <ninja-target> <program-under-build> <export> <what-is-served> [build-dir]
# The served program prints "<port> <folder>"; the folder is removed after.
nfs_bench_run() {
  local target=$1 program=$2 export=$3 noun=$4
  local root build size_mb bench work port url t0 t1
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  build=${5:-$root/build}
  size_mb=${NFS_BENCH_MB:-256}

  cmake -S "$root" -B "$build" -G Ninja >/dev/null
  ninja -C "$build" "$target" >/dev/null
  bench=$build/$program

  echo "== libnfs client API, in process"
  "$bench" "$size_mb" 1000 10000

  echo "== nfs-cp, $size_mb MiB"
  work=$(mktemp -d)
  server_pid=
  served_dir=
  nfs_bench_work=$work
  trap nfs_bench_cleanup EXIT

  "$bench" --serve >"$work/port" &
  server_pid=$!
  for _ in $(seq 50); do [[ -s $work/port ]] && break; sleep 0.1; done
  read -r port served_dir <"$work/port"
  url="nfs://127.0.0.1$export/big.bin?version=3&nfsport=$port&mountport=$port"

  head -c "$((size_mb << 20))" /dev/urandom >"$work/big.bin"
  local to="nfs-cp to $noun:" from="nfs-cp from $noun:"
  local width=$((${#from} + 1))
  t0=$(date +%s.%N); nfs-cp "$work/big.bin" "$url" >/dev/null; t1=$(date +%s.%N)
  printf "%-${width}s" "$to"; nfs_bench_rate "$size_mb" "$(echo "$t1 - $t0" | bc -l)"
  t0=$(date +%s.%N); nfs-cp "$url" "$work/back.bin" >/dev/null; t1=$(date +%s.%N)
  printf "%-${width}s" "$from"; nfs_bench_rate "$size_mb" "$(echo "$t1 - $t0" | bc -l)"
  if cmp -s "$work/big.bin" "$work/back.bin"; then echo "copy back: identical"; else echo "copy back: DIFFERENT"; exit 1; fi
}

nfs_bench_rate() { awk -v mb="$1" -v s="$2" 'BEGIN { printf "%7.0f MB/s (%d MiB in %.2f s)\n", mb / s, mb, s }'; }

# Globals, not locals: the EXIT trap runs after nfs_bench_run has returned.
nfs_bench_cleanup() {
  if [[ -n ${server_pid:-} ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [[ -n ${served_dir:-} && -d $served_dir ]]; then rm -rf "$served_dir"; fi
  if [[ -n ${nfs_bench_work:-} ]]; then rm -rf "$nfs_bench_work"; fi
}
