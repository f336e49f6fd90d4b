#!/usr/bin/env bash
# The folder archive against tar and gzip, by hand, side by side in one run:
#
#   bench/archive_vs_tar.sh [build-dir] [work-dir] [node_modules-dir]
#
# Builds a project-like folder of about 1 GB in work-dir: four copies of a
# real node_modules tree (the web app's, unless another is given; tens of
# thousands of small files) and four 128 MiB files, half random and half
# text, so the data is partly compressible. Then, warm cache:
#   pack:   archive_pack pack (pack, read back, MD5)
#           against  tar -I 'gzip -1' -cf a.tgz A && gzip -t a.tgz && md5sum a.tgz
#   unpack: archive_pack unpack  against  tar -xzf, both of our archive
# Both sides are checked first: GNU tar lists as many entries as we packed,
# and our unpack and tar's give the same tree (diff -r).
# Timed with hyperfine (one warm-up, 3 runs); the ratio is of the means.
# Run it pinned off the cores others use, e.g. taskset -c 4,5.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
work=$(cd "${2:-$(mktemp -d)}" && pwd)
modules=${3:-$here/../internal/server/web/node_modules}
command -v hyperfine >/dev/null || { echo "install hyperfine" >&2; exit 1; }
pack="$build/bench/archive_pack"
[[ -x "$pack" ]] || { echo "build archive_pack in $build first" >&2; exit 1; }
[[ -d "$modules" ]] || { echo "no node_modules at $modules (npm ci in internal/server/web)" >&2; exit 1; }
free_kb=$(df -k --output=avail "$work" | tail -1)
(( free_kb > 5 * 1024 * 1024 )) || { echo "need 5 GB free in $work" >&2; exit 1; }

src="$work/A"
trap 'rm -rf "$src" "$work"/ours.tgz "$work"/peer.tgz "$work"/dest-ours "$work"/dest-tar "$work"/dest' EXIT
rm -rf "$src"
mkdir -p "$src/src"
for i in 1 2 3 4; do cp -a "$modules" "$src/pkg$i"; done
python3 - "$src/src" <<'EOF'
import random, sys
rnd = random.Random(17)
words = [("w%d" % i).encode() for i in range(5000)]
for n in range(4):
    with open(f"{sys.argv[1]}/blob{n}.bin", "wb") as f:
        for _ in range(1024):  # 1024 chunks of 128 KiB: 128 MiB
            f.write(rnd.randbytes(65536))
            text = b" ".join(rnd.choice(words) for _ in range(14000))
            f.write((text * 2)[:65536])
EOF
echo "folder: $(du -sh --apparent-size "$src" | cut -f1), $(find "$src" | wc -l) entries"

out=$("$pack" pack "$src" "$work/ours.tgz")
entries=${out%% *}
listed=$(tar -tzf "$work/ours.tgz" | wc -l)
[[ "$entries" == "$listed" ]] || { echo "tar lists $listed entries, we packed $entries" >&2; exit 1; }
[[ "${out##* }" == "$(md5sum "$work/ours.tgz" | cut -d' ' -f1)" ]] || { echo "MD5 differs from md5sum" >&2; exit 1; }
"$pack" unpack "$work/ours.tgz" "$work/dest-ours"
mkdir -p "$work/dest-tar" && tar -xzf "$work/ours.tgz" -C "$work/dest-tar"
diff -r --no-dereference "$work/dest-ours" "$work/dest-tar/A"
rm -rf "$work/dest-ours" "$work/dest-tar"
echo "checked: $entries entries, tar lists them all, both unpacks equal"
tar -I 'gzip -1' -cf "$work/peer.tgz" -C "$work" A
echo "archive sizes: ours $(stat -c %s "$work/ours.tgz"), tar+gzip -1 $(stat -c %s "$work/peer.tgz")"

cd "$work"
hyperfine --warmup 1 --runs 3 --export-json pack.json \
  -n ours "$pack pack A ours.tgz" \
  -n tar "tar -I 'gzip -1' -cf peer.tgz A && gzip -t peer.tgz && md5sum peer.tgz"
hyperfine --warmup 1 --runs 3 --export-json unpack.json --prepare 'rm -rf dest' \
  -n ours "$pack unpack ours.tgz dest" \
  -n tar "mkdir dest && tar -xzf ours.tgz -C dest"
python3 - <<'EOF'
import json
for name in ("pack", "unpack"):
    r = {x["command"]: x["mean"] for x in json.load(open(f"{name}.json"))["results"]}
    print(f"{name}: ours {r['ours']:.2f} s, tar {r['tar']:.2f} s, ratio {r['ours'] / r['tar']:.2f}x")
EOF
rm -f pack.json unpack.json
