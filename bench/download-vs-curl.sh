#!/usr/bin/env bash
# Times the project's download job against curl followed by sha512sum, on one large file
# and many small ones served by a local HTTP server on 127.0.0.1.
#
#   bench/download-vs-curl.sh [LARGE_MIB] [SMALL_COUNT]     (default 1024 and 200)
#
# Uses build/bin/download-bench (BUILD_DIR overrides build/). Target: the job takes no
# more than 1.3 times as long as curl plus sha512sum.
set -euo pipefail

large_mib=${1:-1024}
small_count=${2:-200}
root=$(cd "$(dirname "$0")/.." && pwd)
bench=${BUILD_DIR:-$root/build}/bin/download-bench
[ -x "$bench" ] || { echo "missing $bench: build it first (make build)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/download-bench.XXXXXX")
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/job" "$work/curl"
echo "preparing ${large_mib} MiB and ${small_count} small files"
head -c $((large_mib * 1024 * 1024)) /dev/urandom > "$work/www/large.bin"
for i in $(seq 1 "$small_count"); do
  head -c $(( (RANDOM % 64 + 1) * 1024 )) /dev/urandom > "$work/www/small-$i.bin"
done
(cd "$work/www" && sha512sum -- * > "$work/SHA512SUMS")

python3 -u -m http.server --bind 127.0.0.1 --directory "$work/www" 0 > "$work/server.log" 2>&1 &
server_pid=$!
port=
for _ in $(seq 1 100); do
  port=$(sed -n 's/.* port \([0-9][0-9]*\).*/\1/p' "$work/server.log" | head -n1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the HTTP server did not start" >&2; cat "$work/server.log" >&2; exit 1; }

urls=("http://127.0.0.1:$port/large.bin")
for i in $(seq 1 "$small_count"); do
  urls+=("http://127.0.0.1:$port/small-$i.bin")
done

echo "download job:"
job_line=$("$bench" "${urls[@]}" --dest "$work/job" --checksums "$work/SHA512SUMS")
echo "  $job_line"
job_seconds=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$job_line")

echo "curl + sha512sum:"
start=$(date +%s.%N)
(cd "$work/curl" && curl -sf --remote-name-all "${urls[@]}" && sha512sum --quiet -c "$work/SHA512SUMS")
end=$(date +%s.%N)
curl_seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
echo "  files=$((small_count + 1)) seconds=$curl_seconds"

awk -v j="$job_seconds" -v c="$curl_seconds" 'BEGIN {
  r = (c > 0) ? j / c : 0
  printf "ratio job/curl = %.2f (target <= 1.30): %s\n", r, (r <= 1.3) ? "met" : "NOT met"
}'
