#!/usr/bin/env bash
# Resolver time against the package count: 3 versions and 3 requirements per package,
# fixed seed. Usage: bench/resolver-scale.sh [PACKAGE-COUNT...] (default 5000 10000 20000 40000).
# Expects the optimised build in build/ (make build).
set -euo pipefail
cd "$(dirname "$0")/.."
bench=build/bin/resolver-bench
if [ ! -x "$bench" ]; then
  echo "resolver-scale: $bench is missing; run 'make build' first" >&2
  exit 1
fi
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(5000 10000 20000 40000)
for n in "${sizes[@]}"; do
  # One core, as the target is stated for one core.
  taskset -c 0 "$bench" "$n" 3 3 42 2>/dev/null || "$bench" "$n" 3 3 42
done
