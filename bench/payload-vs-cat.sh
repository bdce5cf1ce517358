#!/usr/bin/env bash
# Compares the payload writer and the installer:// reader with cat on the same files.
#
#   bench/payload-vs-cat.sh [SIZE_MIB] [BUILD_DIR]
#
# SIZE_MIB (default 2048) is the total size of the generated corpus, spread over eight
# files; the largest file (half of the total) is the resource served through
# installer://. The corpus and every output go to a temporary folder that is removed
# at the end. Targets: writing the payload no worse than 1.5 times cat, with memory
# bounded (the writer's peak resident size does not grow with the corpus).
set -euo pipefail

size_mib=${1:-2048}
build=${2:-build}
bench="$build/bin/payload-bench"
[[ -x "$bench" ]] || { echo "missing $bench: build it first (make build)" >&2; exit 1; }
[[ "$size_mib" =~ ^[0-9]+$ && "$size_mib" -ge 8 ]] || { echo "SIZE_MIB must be a whole number of at least 8" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/payload-vs-cat.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"

# One file of half the size (the "1 GiB resource" at full size) and seven sharing the rest.
big_mib=$((size_mib / 2))
rest_mib=$((size_mib - big_mib))
files=()
mapping=()
head -c $((big_mib * 1024 * 1024)) /dev/urandom > "$work/corpus/big.bin"
files+=("$work/corpus/big.bin")
mapping+=("data/big.bin=$work/corpus/big.bin")
for i in 1 2 3 4 5 6 7; do
    part=$((rest_mib * 1024 * 1024 / 7))
    head -c "$part" /dev/urandom > "$work/corpus/part$i.bin"
    files+=("$work/corpus/part$i.bin")
    mapping+=("packages/part$i.bin=$work/corpus/part$i.bin")
done
head -c 4096 /dev/urandom > "$work/stub"
total=$(cat "${files[@]}" | wc -c)
echo "corpus: ${#files[@]} files, $total bytes"

# Wall time and peak resident size (KiB) of a command whose output goes to $out.
measure() {
    local out=$1; shift
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" > "$out"
    cat "$work/time"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b <= 0) b = 0.001; printf "%.2f", a / b }'; }

# Warm the page cache, so both sides read from memory.
cat "${files[@]}" > /dev/null

rm -f "$work/out.cat"
read -r cat_s cat_kb < <(measure "$work/out.cat" cat "$work/stub" "${files[@]}")
rm -f "$work/out.cat"
sync
read -r pay_s pay_kb < <(measure "$work/write.txt" "$bench" write "$work/out.payload" --prefix "$work/stub" "${mapping[@]}")
echo "write: $(cat "$work/write.txt")"
printf 'write %d bytes: cat %.2f s (%d KiB peak), payload-bench %.2f s (%d KiB peak), ratio %s (target <= 1.5)\n' \
    "$total" "$cat_s" "$cat_kb" "$pay_s" "$pay_kb" "$(ratio "$pay_s" "$cat_s")"

# Every resource reads back with the digest of its source file.
"$bench" read "$work/out.payload" > "$work/read.txt"
for i in "${!files[@]}"; do
    name=${mapping[$i]%%=*}
    want="$name $(stat -c %s "${files[$i]}") $(sha512sum "${files[$i]}" | cut -d' ' -f1)"
    grep -qxF "$want" "$work/read.txt" || { echo "read-back mismatch for $name" >&2; exit 1; }
done
echo "read: every resource matches its source"

# The big resource through installer:// against cat of its source.
read -r src_s src_kb < <(measure /dev/null cat "$work/corpus/big.bin")
read -r res_s res_kb < <(measure /dev/null "$bench" cat "$work/out.payload" data/big.bin)
printf 'serve %d bytes: cat %.2f s (%d KiB peak), installer:// %.2f s (%d KiB peak), ratio %s\n' \
    "$(stat -c %s "$work/corpus/big.bin")" "$src_s" "$src_kb" "$res_s" "$res_kb" "$(ratio "$res_s" "$src_s")"
cmp <("$bench" cat "$work/out.payload" data/big.bin) "$work/corpus/big.bin" && echo "serve: bytes identical"
