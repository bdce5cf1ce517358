#!/usr/bin/env bash
# Extraction speed of archive-bench (the project's archive class) against bsdtar on
# the same archives, per format: tar.zst, tar.gz, zip and 7z.
#
#   bench/extract-vs-bsdtar.sh [SIZE_MIB] [FILES]
#   bench/extract-vs-bsdtar.sh --many-files [FILES] [FOLDERS]
#
# Makes a corpus of about SIZE_MIB MiB (default 1024) in about FILES files (default
# 20000) of mixed sizes plus a few large files, packs it with bsdtar and 7z, then
# extracts every archive ROUNDS times (default 3) with each tool into a fresh folder,
# alternating which goes first, and checks that both trees are identical (diff -r).
# With --many-files the corpus is FILES files (default 100000) of 10 bytes to 3 KiB in
# FOLDERS folders (default 3500), packed as tar.zst and tar.gz only: the cost per entry.
# Prints the machine's load, the median time of each tool and the ratio of the medians
# ours/bsdtar per format. Our time is the extraction alone as archive-bench reports it
# (without its start and its count of the bytes written afterwards); bsdtar's is its
# whole run. The corpus and everything made from it live in one temporary folder that
# is removed at the end.
#
# Environment: BUILD (default build), ROUNDS (default 3), WORK (parent of the
# temporary folder, default $TMPDIR or /tmp).
set -euo pipefail

MANY_FILES=0
if [ "${1:-}" = --many-files ]; then
  MANY_FILES=1
  shift
  FILES=${1:-100000}
  FOLDERS=${2:-3500}
  FORMATS="tar.zst tar.gz"
else
  SIZE_MIB=${1:-1024}
  FILES=${2:-20000}
  FORMATS="tar.zst tar.gz zip 7z"
fi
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

echo "load: $(uptime)"
if [ "$MANY_FILES" = 1 ]; then
  echo "corpus: $FILES files of 10 bytes to 3 KiB in $FOLDERS folders under $WORKDIR"
  python3 "$ROOT/bench/many-files.py" "$CORPUS" "$FILES" "$FOLDERS"
else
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
fi
echo "corpus: $(du -sh "$CORPUS" | cut -f1), $(find "$CORPUS" -type f | wc -l) files"

echo "packing"
( cd "$CORPUS" && bsdtar -a -cf "$WORKDIR/corpus.tar.zst" . )
( cd "$CORPUS" && bsdtar -a -cf "$WORKDIR/corpus.tar.gz" . )
if [ "$MANY_FILES" = 0 ]; then
  ( cd "$CORPUS" && bsdtar --format zip -cf "$WORKDIR/corpus.zip" . )
  ( cd "$CORPUS" && 7z a -t7z -snl -mx=1 "$WORKDIR/corpus.7z" . >/dev/null )
fi
rm -rf "$CORPUS"
ls -l "$WORKDIR"/corpus.* | awk '{ printf "  %-12s %s\n", $5, $9 }'

now() { date +%s.%N; }

# time_one TOOL ARCHIVE DEST: prints the seconds of one extraction into a fresh DEST,
# after the earlier runs' writes have reached the disk.
time_one() {
  local tool=$1 archive=$2 dest=$3 start end
  rm -rf "$dest"
  sync
  if [ "$tool" = ours ]; then
    "$BENCH" extract "$archive" "$dest" | sed -n 's/.*seconds=//p'
  else
    mkdir -p "$dest"
    start=$(now)
    bsdtar -xf "$archive" -C "$dest"
    end=$(now)
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }'
  fi
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

status=0
printf "%-8s %10s %10s %8s\n" format ours bsdtar ratio
for format in $FORMATS; do
  archive=$WORKDIR/corpus.$format
  times_ours=()
  times_bsdtar=()
  for round in $(seq 1 "$ROUNDS"); do
    if [ $((round % 2)) -eq 1 ]; then order="ours bsdtar"; else order="bsdtar ours"; fi
    for tool in $order; do
      t=$(time_one "$tool" "$archive" "$WORKDIR/out-$tool")
      if [ "$tool" = ours ]; then times_ours+=("$t"); else times_bsdtar+=("$t"); fi
    done
  done
  med_ours=$(median "${times_ours[@]}")
  med_bsdtar=$(median "${times_bsdtar[@]}")
  ratio=$(awk -v a="$med_ours" -v b="$med_bsdtar" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }')
  printf "%-8s %9ss %9ss %7sx   (ours %s; bsdtar %s)\n" "$format" "$med_ours" "$med_bsdtar" "$ratio" \
    "${times_ours[*]}" "${times_bsdtar[*]}"
  if ! diff -r --no-dereference "$WORKDIR/out-ours" "$WORKDIR/out-bsdtar" >/dev/null; then
    echo "  trees differ for $format" >&2
    status=1
  fi
  rm -rf "$WORKDIR/out-ours" "$WORKDIR/out-bsdtar"
done
echo "load: $(uptime)"
exit $status
