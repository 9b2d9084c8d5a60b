#!/usr/bin/env bash
# Builds every libFuzzer target (tests/fuzz/*_fuzz.cpp) with clang, AddressSanitizer
# and UBSan in build-fuzz, then runs each for $1 seconds (default 60). Exits
# non-zero on the first finding; the input that triggered it is left in
# build-fuzz/fuzz-artifacts/<target>/. Seeds come from tests/fuzz/corpus/<target>/
# and a dictionary from tests/fuzz/<target>.dict when present; new inputs are
# kept in build-fuzz/fuzz-corpus/<target>/ (the source tree is not written).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
folder=build-fuzz

cmake -S . -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DNIMBREL_BUILD_FUZZ=ON -DNIMBREL_SANITIZE=address,undefined \
  -DNIMBREL_BUILD_TESTS=OFF -DNIMBREL_BUILD_BENCH=OFF -DNIMBREL_BUILD_QT=OFF >/dev/null
cmake --build "$folder" --target nimbrel_fuzz -j "$(nproc)"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

shopt -s nullglob
sources=(tests/fuzz/*_fuzz.cpp)
if [ ${#sources[@]} -eq 0 ]; then
  echo "fuzz: no targets in tests/fuzz" >&2
  exit 1
fi
for src in "${sources[@]}"; do
  name=$(basename "$src" .cpp)
  corpus="$folder/fuzz-corpus/$name"
  artifacts="$folder/fuzz-artifacts/$name"
  mkdir -p "$corpus" "$artifacts"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$artifacts/")
  [ -f "tests/fuzz/$name.dict" ] && args+=(-dict="tests/fuzz/$name.dict")
  seeds=()
  [ -d "tests/fuzz/corpus/$name" ] && seeds+=("tests/fuzz/corpus/$name")
  echo "fuzz: $name for ${seconds}s"
  if ! "$folder/tests/fuzz/$name" "${args[@]}" "$corpus" "${seeds[@]}"; then
    echo "fuzz: $name found a failure; inputs in $artifacts" >&2
    exit 1
  fi
done
echo "fuzz: no findings"
