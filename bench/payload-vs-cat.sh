#!/usr/bin/env bash
# Compares the payload writer and the installer:// reader with cat on the same files.
#
#   bench/payload-vs-cat.sh [SIZE_MIB] [BUILD_DIR]
#
# SIZE_MIB (default 2048) is the total size of the generated corpus, spread over eight
# tar archives of one random file each; the largest (half of the total) is the resource
# served through installer://. The corpus and every output go to a temporary folder that
# is removed at the end. Targets: writing the payload no worse than 1.5 times cat, with
# memory bounded (the writer's peak resident size does not grow with the corpus);
# building an installer of the eight archives as packages with installer-builder, which
# takes each archive's SHA-512 and walks its entries on the bytes it wrote, beside the
# copy, against cat of the same files and against sha512sum of the largest
# archive, the floor of a build that checks what it embeds (best of ROUNDS runs each,
# default 3).
set -euo pipefail

size_mib=${1:-2048}
build=${2:-build}
bench="$build/bin/payload-bench"
builder="$build/bin/installer-builder"
rounds=${ROUNDS:-3}
[[ -x "$bench" ]] || { echo "missing $bench: build it first (make build)" >&2; exit 1; }
[[ -x "$builder" ]] || { echo "missing $builder: build it first (make build)" >&2; exit 1; }
[[ "$size_mib" =~ ^[0-9]+$ && "$size_mib" -ge 8 ]] || { echo "SIZE_MIB must be a whole number of at least 8" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/payload-vs-cat.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"

# One archive of half the size (the "1 GiB resource" at full size) and seven sharing the
# rest, each a tar archive of one random file (the builder reads every archive's entries).
big_mib=$((size_mib / 2))
rest_mib=$((size_mib - big_mib))
files=()
mapping=()
# archive NAME BYTES: $work/corpus/NAME.tar holding NAME.bin of BYTES random bytes.
archive() {
    head -c "$2" /dev/urandom > "$work/corpus/$1.bin"
    tar -cf "$work/corpus/$1.tar" -C "$work/corpus" "$1.bin"
    rm "$work/corpus/$1.bin"
}
archive big $((big_mib * 1024 * 1024))
files+=("$work/corpus/big.tar")
mapping+=("data/big.tar=$work/corpus/big.tar")
for i in 1 2 3 4 5 6 7; do
    archive "part$i" $((rest_mib * 1024 * 1024 / 7))
    files+=("$work/corpus/part$i.tar")
    mapping+=("packages/part$i.tar=$work/corpus/part$i.tar")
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

# The builder on the same files, each the archive of a package of its own, with its digest.
mkdir "$work/archives"
entries=""
for i in "${!files[@]}"; do
    ln "${files[$i]}" "$work/archives/p$i-1.0.0.tar"
    digest=$(sha512sum "${files[$i]}" | cut -d' ' -f1)
    [[ -n "$entries" ]] && entries="$entries,"
    entries="$entries{\"packageId\":\"p$i\",\"packageVersion\":\"1.0.0\",\"packageName\":\"p$i\",\"compressedSize\":$(stat -c %s "${files[$i]}"),\"uncompressedSize\":0,\"sha512\":\"$digest\",\"filename\":\"p$i-1.0.0.tar\",\"signature\":\"\",\"installDir\":\"@INSTALL_ROOT@/p$i\",\"manifest\":{\"depends\":[]}}"
done
printf '{"version":"1.0.0","packages":[%s]}\n' "$entries" > "$work/manifest.json"
best_cat=""; best_build=""; best_sha=""; build_kb=0
for round in $(seq 1 "$rounds"); do
    rm -f "$work/out.cat" "$work/out.installer"
    sync
    read -r c_s _ < <(measure "$work/out.cat" cat "$work/stub" "${files[@]}")
    rm -f "$work/out.cat"
    sync
    read -r h_s _ < <(measure /dev/null sha512sum "$work/corpus/big.tar")
    best_sha=$(awk -v a="$h_s" -v b="$best_sha" 'BEGIN { print (b == "" || a < b) ? a : b }')
    read -r b_s b_kb < <(measure /dev/null sh -c '"$@" 2>/dev/null' sh "$builder" --stub "$work/stub" \
        --manifest "$work/manifest.json" --archives "$work/archives" --out "$work/out.installer")
    [[ -s "$work/out.installer" ]] || { echo "installer-builder made no installer" >&2; exit 1; }
    echo "  round $round: cat ${c_s} s, sha512sum of the largest ${h_s} s, installer-builder ${b_s} s (${b_kb} KiB peak)"
    best_cat=$(awk -v a="$c_s" -v b="$best_cat" 'BEGIN { print (b == "" || a < b) ? a : b }')
    best_build=$(awk -v a="$b_s" -v b="$best_build" 'BEGIN { print (b == "" || a < b) ? a : b }')
    (( b_kb > build_kb )) && build_kb=$b_kb
done
rm -f "$work/out.installer"
floor=$(awk -v a="$best_cat" -v b="$best_sha" 'BEGIN { print (a > b) ? a : b }')
printf 'build %d bytes: cat %.2f s, sha512sum of the largest archive %.2f s, installer-builder %.2f s (%d KiB peak)\n' \
    "$total" "$best_cat" "$best_sha" "$best_build" "$build_kb"
printf 'build ratio: %s of cat, %s of sha512sum of the largest, %s of the floor max(cat, sha512sum) (target <= 1.2)\n' \
    "$(ratio "$best_build" "$best_cat")" "$(ratio "$best_build" "$best_sha")" "$(ratio "$best_build" "$floor")"

# Every resource reads back with the digest of its source file.
"$bench" read "$work/out.payload" > "$work/read.txt"
for i in "${!files[@]}"; do
    name=${mapping[$i]%%=*}
    want="$name $(stat -c %s "${files[$i]}") $(sha512sum "${files[$i]}" | cut -d' ' -f1)"
    grep -qxF "$want" "$work/read.txt" || { echo "read-back mismatch for $name" >&2; exit 1; }
done
echo "read: every resource matches its source"

# The big resource through installer:// against cat of its source.
read -r src_s src_kb < <(measure /dev/null cat "$work/corpus/big.tar")
read -r res_s res_kb < <(measure /dev/null "$bench" cat "$work/out.payload" data/big.tar)
printf 'serve %d bytes: cat %.2f s (%d KiB peak), installer:// %.2f s (%d KiB peak), ratio %s\n' \
    "$(stat -c %s "$work/corpus/big.tar")" "$src_s" "$src_kb" "$res_s" "$res_kb" "$(ratio "$res_s" "$src_s")"
cmp <("$bench" cat "$work/out.payload" data/big.tar) "$work/corpus/big.tar" && echo "serve: bytes identical"
