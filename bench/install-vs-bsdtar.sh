#!/usr/bin/env bash
# Install speed of the real engine and executor (engine-bench) against bsdtar.
#
#   bench/install-vs-bsdtar.sh [SIZE_MIB] [FILES] [PACKAGES]
#   bench/install-vs-bsdtar.sh --many-files [FILES] [FOLDERS]
#
# Makes PACKAGES packages (default 8) of about SIZE_MIB MiB each (default 100) in about
# FILES files each (default 4000; many small files, half of them compressible), packs
# half as tar.zst and half as tar.gz, builds an installer of them in one dependency layer
# with installer-builder and installs it with engine-bench and, as a user would, with the
# program's terminal install of the same payload ("binarystub install"). With
# --many-files the installer carries one package, a tar.zst of FILES files (default
# 100000) of 10 bytes to 3 KiB in FOLDERS folders (default 3500): the cost per entry.
# Against them, in the same run and alternating the order each round, (a) sha512sum of
# each archive then bsdtar -xf, one archive after the other, and (b) the same per archive
# with xargs -P$(nproc). Prints the machine's load, the median time of ROUNDS runs and
# the peak memory (/usr/bin/time -v) of each, the ratios of the medians ours/parallel
# (target: at most 1.2), terminal/parallel (target: at most 1.1 for 1 GiB in 4 archives:
# `install-vs-bsdtar.sh 256 4000 4`; at most 1.15 with --many-files), terminal/ours (the
# cost of what the terminal install does besides the engine, the record of what it
# wrote above all; target: at most 1.1 for `install-vs-bsdtar.sh 40 1500 8`) and
# sequential/ours (target: at least 2 on 8 cores), and checks both installed trees against bsdtar's (diff -r). Everything it makes
# lives in one temporary folder that is removed at the end.
#
# Environment: BUILD (default build), ROUNDS (default 3), WORK (parent of the temporary
# folder, default $TMPDIR or /tmp).
set -euo pipefail

MANY_FILES=0
if [ "${1:-}" = --many-files ]; then
  MANY_FILES=1
  shift
  FILES=${1:-100000}
  FOLDERS=${2:-3500}
  PACKAGES=1
else
  SIZE_MIB=${1:-100}
  FILES=${2:-4000}
  PACKAGES=${3:-8}
fi
ROUNDS=${ROUNDS:-3}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
ENGINE=$BUILD/bin/engine-bench
BUILDER=$BUILD/bin/installer-builder
STUB=$BUILD/bin/payload-stub
PROGRAM=$BUILD/bin/binarystub
JOBS=$(nproc)

for program in "$ENGINE" "$BUILDER" "$STUB"; do
  if [ ! -x "$program" ]; then
    echo "install-vs-bsdtar: $program is missing; build it first (make build)" >&2
    exit 1
  fi
done
# The terminal install runs only where the program itself is built.
KINDS="ours terminal sequential parallel"
if [ ! -x "$PROGRAM" ]; then
  echo "install-vs-bsdtar: $PROGRAM is missing; the terminal install is left out" >&2
  KINDS="ours sequential parallel"
fi
for tool in bsdtar sha512sum xargs python3 diff /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "install-vs-bsdtar: $tool is missing" >&2; exit 1; }
done

WORKDIR=$(mktemp -d "${WORK:-${TMPDIR:-/tmp}}/install-bench.XXXXXX")
trap 'rm -rf "$WORKDIR"' EXIT
# The executor records extracted files under the user's data folder: keep it here.
export HOME=$WORKDIR/home XDG_DATA_HOME=$WORKDIR/home/.local/share XDG_CACHE_HOME=$WORKDIR/home/.cache
mkdir -p "$HOME"
ARCHIVES=$WORKDIR/archives
mkdir -p "$ARCHIVES"

echo "load: $(uptime)"
if [ "$MANY_FILES" = 1 ]; then
  echo "corpus: one package of $FILES files of 10 bytes to 3 KiB in $FOLDERS folders, under $WORKDIR"
  python3 "$ROOT/bench/many-files.py" "$WORKDIR/trees/pkg0" "$FILES" "$FOLDERS"
else
echo "corpus: $PACKAGES packages of about $SIZE_MIB MiB in about $FILES files each, under $WORKDIR"
python3 - "$WORKDIR/trees" "$PACKAGES" "$SIZE_MIB" "$FILES" <<'PY'
import os, random, sys
root, packages, size_mib, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
random.seed(20261216)
words = [b"install", b"package", b"library", b"resource", b"version", b"config",
         b"module", b"binary", b"archive", b"folder", b"\n", b" = ", b"0123456789"]

def text(n):
    out = bytearray()
    while len(out) < n:
        out += b" ".join(random.choice(words) for _ in range(64))
    return bytes(out[:n])

for p in range(packages):
    base = os.path.join(root, "pkg%d" % p)
    total = size_mib * 1024 * 1024
    # Log-uniform sizes between 256 bytes and 512 KiB, scaled to the package's size.
    raw = [2 ** random.uniform(8, 19) for _ in range(files)]
    scale = total / sum(raw)
    folders = ["/".join("d%02d" % random.randrange(16) for _ in range(random.randint(1, 3)))
               for _ in range(max(1, files // 40))]
    for i, r in enumerate(raw):
        path = os.path.join(base, random.choice(folders), "f%05d.dat" % i)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        n = max(0, int(r * scale))
        with open(path, "wb") as f:
            f.write(os.urandom(n) if random.random() < 0.5 else text(n))
        if i % 10 == 0:
            os.chmod(path, 0o755)
PY
fi

echo "packing"
entries=""
for p in $(seq 0 $((PACKAGES - 1))); do
  if [ $((p % 2)) -eq 0 ]; then name=pkg$p-1.0.0.tar.zst; option=--zstd; else name=pkg$p-1.0.0.tar.gz; option=-z; fi
  bsdtar $option -cf "$ARCHIVES/$name" -C "$WORKDIR/trees/pkg$p" .
  size=$(stat -c %s "$ARCHIVES/$name")
  sum=$(sha512sum "$ARCHIVES/$name" | cut -d' ' -f1)
  [ -n "$entries" ] && entries="$entries,"
  entries="$entries{\"packageId\":\"pkg$p\",\"packageVersion\":\"1.0.0\",\"packageName\":\"Package $p\",\
\"product\":\"bench\",\"productName\":\"Bench\",\"productId\":\"bench\",\"productVersion\":\"1.0.0\",\
\"compressedSize\":$size,\"uncompressedSize\":0,\"sha512\":\"$sum\",\"filename\":\"$name\",\"signature\":\"\",\
\"installDir\":\"@INSTALL_ROOT@/pkg$p\",\"manifest\":{\"depends\":[]}}"
done
rm -rf "$WORKDIR/trees"
printf '{"version":"1.0.0","packages":[%s]}\n' "$entries" > "$WORKDIR/manifest.json"
ls -l "$ARCHIVES" | awk 'NR > 1 { printf "  %-12s %s\n", $5, $9 }'

"$BUILDER" --stub "$STUB" --manifest "$WORKDIR/manifest.json" --archives "$ARCHIVES" \
  --out "$WORKDIR/installer" >/dev/null
echo "installer: $(stat -c %s "$WORKDIR/installer") bytes"
# The same payload behind the program itself, for the terminal install.
if [ -x "$PROGRAM" ]; then
  "$BUILDER" --stub "$PROGRAM" --manifest "$WORKDIR/manifest.json" --archives "$ARCHIVES" \
    --out "$WORKDIR/terminal-installer" >/dev/null
fi

# One archive of the baselines: check, then unpack into DEST/<package id>.
cat > "$WORKDIR/one.sh" <<'SH'
#!/bin/sh
set -e
archive=$1
dest=$2/$(basename "$archive" | sed 's/-1\.0\.0\.tar\..*$//')
sha512sum "$archive" >/dev/null
mkdir -p "$dest"
bsdtar -xf "$archive" -C "$dest"
SH
chmod +x "$WORKDIR/one.sh"


# run_one KIND DEST: one timed run into a fresh DEST; prints "<seconds> <peak KiB>".
run_one() {
  local kind=$1 dest=$2 start end log=$WORKDIR/time.log
  rm -rf "$dest"
  mkdir -p "$dest"
  if [ "$kind" = terminal ]; then
    # A user of its own each run, made before the clock starts (this function runs in a
    # subshell of its own): the journal of an earlier run would make the folder a known
    # installation.
    local user=$WORKDIR/user
    rm -rf "$user"
    mkdir -p "$user/home" "$user/run" "$user/tmp"
    chmod 700 "$user/run"
    export HOME="$user/home" XDG_DATA_HOME="$user/home/.local/share" XDG_CONFIG_HOME="$user/home/.config" \
      XDG_CACHE_HOME="$user/home/.cache" XDG_RUNTIME_DIR="$user/run" TMPDIR="$user/tmp"
  fi
  # Each run starts with nothing of the earlier runs left to write out, so no run pays
  # for another's gigabytes.
  sync
  # Read from the shell itself: a clock program started around the run would be timed too.
  start=${EPOCHREALTIME/,/.}
  case $kind in
    ours)
      /usr/bin/time -v -o "$log" "$ENGINE" "$WORKDIR/installer" "$dest" >"$WORKDIR/engine.out" ;;
    terminal)
      /usr/bin/time -v -o "$log" \
        "$WORKDIR/terminal-installer" install --install-folder "$dest" --accept-telemetry \
        </dev/null >"$WORKDIR/terminal.out" 2>&1 || echo "terminal install failed: $(tail -3 "$WORKDIR/terminal.out")" >&2 ;;
    sequential)
      /usr/bin/time -v -o "$log" sh -c 'for a in "$1"/*; do "$2" "$a" "$3"; done' sh "$ARCHIVES" "$WORKDIR/one.sh" "$dest" ;;
    parallel)
      /usr/bin/time -v -o "$log" sh -c 'ls "$1"/* | xargs -P"$4" -I{} "$2" {} "$3"' sh "$ARCHIVES" "$WORKDIR/one.sh" "$dest" "$JOBS" ;;
  esac
  end=${EPOCHREALTIME/,/.}
  awk -v a="$start" -v b="$end" -v kb="$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$log")" \
    'BEGIN { printf "%.3f %d\n", b - a, kb }'
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A times med peak
status=0
for round in $(seq 1 "$ROUNDS"); do
  case $((round % 3)) in
    1) order="ours terminal sequential parallel" ;;
    2) order="parallel ours terminal sequential" ;;
    0) order="sequential parallel terminal ours" ;;
  esac
  for kind in $order; do
    case " $KINDS " in *" $kind "*) ;; *) continue ;; esac
    read -r t kb < <(run_one "$kind" "$WORKDIR/out-$kind")
    echo "  round $round $kind: ${t}s, peak ${kb} KiB"
    times[$kind]="${times[$kind]:-} $t"
    peak[$kind]=$(awk -v a="$kb" -v b="${peak[$kind]:-0}" 'BEGIN { print (a > b) ? a : b }')
  done
  for kind in ours terminal; do
    [ -d "$WORKDIR/out-$kind" ] || continue
    if ! diff -r --no-dereference "$WORKDIR/out-$kind" "$WORKDIR/out-parallel" >/dev/null; then
      echo "  round $round: the tree installed by $kind differs from bsdtar's" >&2
      status=1
    fi
  done
  if ! grep -q "^packages=$PACKAGES " "$WORKDIR/engine.out"; then
    echo "  round $round: engine-bench reported $(cat "$WORKDIR/engine.out")" >&2
    status=1
  fi
done

printf "%-11s %10s %12s\n" run median "peak KiB"
for kind in $KINDS; do
  # shellcheck disable=SC2086 # the times are separate words
  med[$kind]=$(median ${times[$kind]})
  printf "%-11s %9ss %12s   (%s)\n" "$kind" "${med[$kind]}" "${peak[$kind]}" "${times[$kind]# }"
done
echo "load: $(uptime)"
awk -v o="${med[ours]}" -v t="${med[terminal]:-}" -v p="${med[parallel]}" -v s="${med[sequential]}" -v j="$JOBS" 'BEGIN {
  printf "ours/parallel   %.2fx (target <= 1.20)\n", (p > 0) ? o / p : 0
  if (t != "") {
    printf "terminal/parallel %.2fx (target <= 1.10 at 1 GiB in 4 archives, <= 1.15 with --many-files)\n", (p > 0) ? t / p : 0
    printf "terminal/ours   %.2fx (target <= 1.10 at 320 MiB in 8 archives: `install-vs-bsdtar.sh 40 1500 8`)\n", (o > 0) ? t / o : 0
  }
  printf "sequential/ours %.2fx (target >= 2.00 on 8 cores; %d here)\n", (o > 0) ? s / o : 0, j
}'
exit $status
