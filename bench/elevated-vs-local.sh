#!/usr/bin/env bash
# Extraction in the privileged server against extraction in the service's own
# process, on the same archives: about SIZE_MIB MiB in about FILES files as tar.zst,
# and the same tree as a zip, which libarchive reads through seeks.
#
#   bench/elevated-vs-local.sh [SIZE_MIB] [FILES]        (as root)
#
# The service side runs as uid 65534 in both cases: `archive-bench extract` writes
# into a folder of its own; `archive-bench extract --elevated` has a privileged
# server, started here as root with `binarystub --start-server` for account 65534,
# write into a folder that only root may write to, feeding it the archive block by
# block. Each archive is extracted ROUNDS times (default 3) each way, alternating
# which goes first. Prints the best times, the throughput ratio elevated/local (the
# target is at least 0.5), the CPU time of archive-bench and of the server, and checks
# the two trees with diff -r.
#
# Environment: BUILD (default build), ROUNDS (default 3), WORK (parent of the
# temporary folder, default $TMPDIR or /tmp).
set -euo pipefail

SIZE_MIB=${1:-1024}
FILES=${2:-20000}
ROUNDS=${ROUNDS:-3}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}

if [ "$(id -u)" != 0 ]; then
  echo "elevated-vs-local: run as root (the privileged server needs it)" >&2
  exit 1
fi
for program in archive-bench binarystub; do
  if [ ! -x "$BUILD/bin/$program" ]; then
    echo "elevated-vs-local: $BUILD/bin/$program is missing; build it first (make build)" >&2
    exit 1
  fi
done
for tool in bsdtar python3 diff setpriv /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "elevated-vs-local: $tool is missing" >&2; exit 1; }
done

WORKDIR=$(mktemp -d "${WORK:-${TMPDIR:-/tmp}}/elevated-bench.XXXXXX")
chmod 755 "$WORKDIR"
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  rm -rf "$WORKDIR"
}
trap cleanup EXIT

# Copies that uid 65534 may run, whatever the permissions of the build folder.
mkdir -p "$WORKDIR/bin"
cp "$BUILD/bin/archive-bench" "$BUILD/bin/binarystub" "$WORKDIR/bin/"
chmod 755 "$WORKDIR/bin" "$WORKDIR/bin/"*
BENCH=$WORKDIR/bin/archive-bench

CORPUS=$WORKDIR/corpus
echo "corpus: about $SIZE_MIB MiB in about $FILES files under $WORKDIR"
python3 - "$CORPUS" "$SIZE_MIB" "$FILES" <<'PY'
import os, random, sys
root, total, count = sys.argv[1], int(sys.argv[2]) << 20, int(sys.argv[3])
rng = random.Random(1216)
# Sizes log-uniform from 32 bytes to 4 MiB, scaled to the total; every third file is
# text that compresses well, the others are random bytes.
weights = [2 ** rng.uniform(5, 22) for _ in range(count)]
factor = total / sum(weights)
lorem = b"the installer writes every entry below its target folder\n" * 4096
for n, w in enumerate(weights):
    size = int(w * factor)
    folder = os.path.join(root, "p%02d" % (n % 37), "q%d" % (n % 5))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%06d" % n), "wb") as out:
        if n % 3 == 0:
            while size > 0:
                out.write(lorem[:size])
                size -= len(lorem)
        else:
            out.write(os.urandom(size))
PY
echo "corpus: $(du -sh "$CORPUS" | cut -f1), $(find "$CORPUS" -type f | wc -l) files"

echo "packing"
( cd "$CORPUS" && bsdtar -a -cf "$WORKDIR/corpus.tar.zst" . )
( cd "$CORPUS" && bsdtar --format zip -cf "$WORKDIR/corpus.zip" . )
rm -rf "$CORPUS"
chmod 644 "$WORKDIR"/corpus.*
ls -l "$WORKDIR"/corpus.* | awk '{ printf "  %-12s %s\n", $5, $9 }'

# The server publishes its socket only in a private folder of the account it serves.
mkdir -m 0700 "$WORKDIR/sock"
chown 65534:65534 "$WORKDIR/sock"
SOCKET=$WORKDIR/sock/server
KEY=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
"$WORKDIR/bin/binarystub" --start-server "DEBUG,$SOCKET,$KEY,65534" --no-file-log --no-console-log &
SERVER_PID=$!
for _ in $(seq 1 100); do
  [ -S "$SOCKET" ] && break
  sleep 0.1
done
[ -S "$SOCKET" ] || { echo "elevated-vs-local: the privileged server did not start" >&2; exit 1; }

TICKS=$(getconf CLK_TCK)
server_cpu() { awk -v t="$TICKS" '{ printf "%.2f", ($14 + $15) / t }' "/proc/$SERVER_PID/stat"; }

as_service() {
  setpriv --reuid=65534 --regid=65534 --clear-groups -- \
    env HOME="$WORKDIR" ARCHIVE_BENCH_SOCKET="$SOCKET" ARCHIVE_BENCH_KEY="$KEY" "$@"
}

# run_one MODE ARCHIVE DEST: extracts into a fresh DEST; prints "seconds bench-cpu server-cpu bytes".
run_one() {
  local mode=$1 archive=$2 dest=$3 parent before after out cpu
  parent=$(dirname "$dest")
  rm -rf "$parent"
  mkdir -p "$parent"
  chmod 755 "$parent"
  if [ "$mode" = local ]; then
    chown 65534:65534 "$parent"
    set -- "$BENCH" extract "$archive" "$dest"
  else
    set -- "$BENCH" extract --elevated "$archive" "$dest"
  fi
  before=$(server_cpu)
  out=$(as_service /usr/bin/time -f "cpu=%U+%S" "$@" 2>&1) || { echo "$out" >&2; return 1; }
  after=$(server_cpu)
  cpu=$(echo "$out" | sed -n 's/^cpu=\(.*\)+\(.*\)$/\1 \2/p' | awk '{ printf "%.2f", $1 + $2 }')
  echo "$out" | awk -v cpu="$cpu" -v b="$before" -v a="$after" -F'[ =]' \
    '/^entries=/ { printf "%s %s %.2f %s\n", $6, cpu, a - b, $4 }'
}

status=0
printf "%-8s %10s %10s %9s %9s %9s %11s\n" format local elevated ratio cpu-local cpu-elev cpu-server
for format in tar.zst zip; do
  archive=$WORKDIR/corpus.$format
  best_local=""; best_elevated=""; cpu_local=""; cpu_elevated=""; cpu_server=""
  for round in $(seq 1 "$ROUNDS"); do
    if [ $((round % 2)) -eq 1 ]; then order="local elevated"; else order="elevated local"; fi
    for mode in $order; do
      read -r seconds cpu server bytes < <(run_one "$mode" "$archive" "$WORKDIR/out-$mode/tree")
      if [ "$mode" = local ]; then
        if [ -z "$best_local" ] || awk -v a="$seconds" -v b="$best_local" 'BEGIN { exit !(a < b) }'; then
          best_local=$seconds; cpu_local=$cpu
        fi
      else
        if [ -z "$best_elevated" ] || awk -v a="$seconds" -v b="$best_elevated" 'BEGIN { exit !(a < b) }'; then
          best_elevated=$seconds; cpu_elevated=$cpu; cpu_server=$server
        fi
      fi
    done
  done
  ratio=$(awk -v l="$best_local" -v e="$best_elevated" 'BEGIN { printf "%.2f", (e > 0) ? l / e : 0 }')
  printf "%-8s %9ss %9ss %8sx %8ss %8ss %10ss\n" "$format" "$best_local" "$best_elevated" "$ratio" \
    "$cpu_local" "$cpu_elevated" "$cpu_server"
  echo "  throughput: local $(awk -v s="$best_local" -v m="$SIZE_MIB" 'BEGIN { printf "%.0f", m / s }') MiB/s," \
    "elevated $(awk -v s="$best_elevated" -v m="$SIZE_MIB" 'BEGIN { printf "%.0f", m / s }') MiB/s (of the corpus size)"
  echo "  diff -r local elevated:"
  if diff -r --no-dereference "$WORKDIR/out-local/tree" "$WORKDIR/out-elevated/tree" >"$WORKDIR/diff.txt"; then
    echo "    identical"
  else
    head -20 "$WORKDIR/diff.txt" | sed 's/^/    /'
    status=1
  fi
  if [ -n "$(find "$WORKDIR/out-elevated/tree" ! -user 0 -print -quit)" ]; then
    echo "  elevated tree holds files not owned by root" >&2
    status=1
  fi
  rm -rf "$WORKDIR/out-local" "$WORKDIR/out-elevated"
done
exit $status
