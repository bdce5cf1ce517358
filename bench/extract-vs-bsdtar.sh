#!/usr/bin/env bash
# Extraction speed of archive-bench (the project's archive class) against bsdtar on
# the same archives, per format: tar.zst, tar.gz, zip and 7z.
#
#   bench/extract-vs-bsdtar.sh [SIZE_MIB] [FILES]
#
# Makes a corpus of about SIZE_MIB MiB (default 1024) in about FILES files (default
# 20000) of mixed sizes plus a few large files, packs it with bsdtar and 7z, then
# extracts every archive ROUNDS times (default 3) with each tool, alternating which
# goes first, and checks that both trees are identical (diff -r). Prints the best time
# of each tool and the ratio ours/bsdtar per format. The corpus and everything made
# from it live in one temporary folder that is removed at the end.
#
# Environment: BUILD (default build), ROUNDS (default 3), WORK (parent of the
# temporary folder, default $TMPDIR or /tmp).
set -euo pipefail

SIZE_MIB=${1:-1024}
FILES=${2:-20000}
ROUNDS=${ROUNDS:-3}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
BENCH=$BUILD/bin/archive-bench

if [ ! -x "$BENCH" ]; then
  echo "extract-vs-bsdtar: $BENCH is missing; build it first (make build)" >&2
  exit 1
fi
for tool in bsdtar 7z python3 diff; do
  command -v "$tool" >/dev/null || { echo "extract-vs-bsdtar: $tool is missing" >&2; exit 1; }
done

WORKDIR=$(mktemp -d "${WORK:-${TMPDIR:-/tmp}}/extract-bench.XXXXXX")
trap 'rm -rf "$WORKDIR"' EXIT
CORPUS=$WORKDIR/corpus
mkdir -p "$CORPUS"

echo "corpus: about $SIZE_MIB MiB in about $FILES files under $WORKDIR"
python3 - "$CORPUS" "$SIZE_MIB" "$FILES" <<'PY'
import os, random, sys
root, size_mib, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
random.seed(20261216)
total = size_mib * 1024 * 1024
large_share = total * 4 // 10          # four large files hold 40 %
small_total = total - large_share
words = [b"install", b"package", b"library", b"resource", b"version", b"config",
         b"module", b"binary", b"archive", b"folder", b"\n", b" = ", b"0123456789"]

def text(n):
    out = bytearray()
    while len(out) < n:
        out += b" ".join(random.choice(words) for _ in range(64))
    return bytes(out[:n])

def content(n):
    # Half the files compress well, half not at all.
    return os.urandom(n) if random.random() < 0.5 else text(n)

def write(path, n):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = n
        while left > 0:
            chunk = min(left, 8 << 20)
            f.write(content(chunk))
            left -= chunk

# Sizes of the many files: log-uniform between 64 bytes and 1 MiB, scaled to the share.
raw = [2 ** random.uniform(6, 20) for _ in range(files)]
scale = small_total / sum(raw)
folders = ["/".join("d%02d" % random.randrange(12) for _ in range(random.randint(1, 3)))
           for _ in range(300)]
for i, r in enumerate(raw):
    path = os.path.join(root, random.choice(folders), "file%05d.dat" % i)
    write(path, max(0, int(r * scale)))
    if i % 10 == 0:
        os.chmod(path, 0o755)
for i in range(4):
    write(os.path.join(root, "large", "blob%d.bin" % i), large_share // 4)
os.makedirs(os.path.join(root, "empty", "folder"), exist_ok=True)
for i in range(20):
    os.symlink("../large/blob%d.bin" % (i % 4), os.path.join(root, "d00", "link%02d" % i)) \
        if os.path.isdir(os.path.join(root, "d00")) else None
PY
echo "corpus: $(du -sh "$CORPUS" | cut -f1), $(find "$CORPUS" -type f | wc -l) files"

echo "packing"
( cd "$CORPUS" && bsdtar -a -cf "$WORKDIR/corpus.tar.zst" . )
( cd "$CORPUS" && bsdtar -a -cf "$WORKDIR/corpus.tar.gz" . )
( cd "$CORPUS" && bsdtar --format zip -cf "$WORKDIR/corpus.zip" . )
( cd "$CORPUS" && 7z a -t7z -snl -mx=1 "$WORKDIR/corpus.7z" . >/dev/null )
rm -rf "$CORPUS"
ls -l "$WORKDIR"/corpus.* | awk '{ printf "  %-12s %s\n", $5, $9 }'

now() { date +%s.%N; }

# time_one TOOL ARCHIVE DEST: prints the seconds of one extraction into a fresh DEST.
time_one() {
  local tool=$1 archive=$2 dest=$3 start end
  rm -rf "$dest"
  if [ "$tool" = ours ]; then
    start=$(now)
    "$BENCH" extract "$archive" "$dest" >/dev/null
    end=$(now)
  else
    mkdir -p "$dest"
    start=$(now)
    bsdtar -xf "$archive" -C "$dest"
    end=$(now)
  fi
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

status=0
printf "%-8s %10s %10s %8s\n" format ours bsdtar ratio
for format in tar.zst tar.gz zip 7z; do
  archive=$WORKDIR/corpus.$format
  best_ours=""
  best_bsdtar=""
  for round in $(seq 1 "$ROUNDS"); do
    if [ $((round % 2)) -eq 1 ]; then order="ours bsdtar"; else order="bsdtar ours"; fi
    for tool in $order; do
      t=$(time_one "$tool" "$archive" "$WORKDIR/out-$tool")
      if [ "$tool" = ours ]; then
        best_ours=$(awk -v a="$t" -v b="$best_ours" 'BEGIN { print (b == "" || a < b) ? a : b }')
      else
        best_bsdtar=$(awk -v a="$t" -v b="$best_bsdtar" 'BEGIN { print (b == "" || a < b) ? a : b }')
      fi
    done
  done
  ratio=$(awk -v a="$best_ours" -v b="$best_bsdtar" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }')
  printf "%-8s %9ss %9ss %7sx\n" "$format" "$best_ours" "$best_bsdtar" "$ratio"
  if ! diff -r --no-dereference "$WORKDIR/out-ours" "$WORKDIR/out-bsdtar" >/dev/null; then
    echo "  trees differ for $format" >&2
    status=1
  fi
  rm -rf "$WORKDIR/out-ours" "$WORKDIR/out-bsdtar"
done
exit $status
