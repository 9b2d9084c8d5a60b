#!/usr/bin/env bash
# Builds every libFuzzer target (tests/fuzz/*_fuzz.cpp) with clang, AddressSanitizer
# and UBSan in build-fuzz, then runs each for $1 seconds (default 60), one per core at
# a time. Exits non-zero when any target finds a failure; the input that triggered it is left in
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
# One fuzzer per core at a time; each writes to its own log, shown when it ends.
run_one() {
  local name=$1 corpus="$folder/fuzz-corpus/$1" artifacts="$folder/fuzz-artifacts/$1"
  mkdir -p "$corpus" "$artifacts"
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$artifacts/")
  [ -f "tests/fuzz/$name.dict" ] && args+=(-dict="tests/fuzz/$name.dict")
  local seeds=()
  [ -d "tests/fuzz/corpus/$name" ] && seeds+=("tests/fuzz/corpus/$name")
  "$folder/tests/fuzz/$name" "${args[@]}" "$corpus" "${seeds[@]}" >"$folder/$name.log" 2>&1
}

slots=$(nproc)
declare -A running=()
failed=""
finish_one() {
  local pid=$1 name=${running[$1]}
  unset "running[$pid]"
  if wait "$pid"; then
    tail -n 20 "$folder/$name.log"
  else
    cat "$folder/$name.log"
    echo "fuzz: $name found a failure; inputs in $folder/fuzz-artifacts/$name" >&2
    failed="$failed $name"
  fi
}
for src in "${sources[@]}"; do
  name=$(basename "$src" .cpp)
  while [ ${#running[@]} -ge "$slots" ]; do
    wait -n || true
    for pid in "${!running[@]}"; do
      kill -0 "$pid" 2>/dev/null || finish_one "$pid"
    done
  done
  echo "fuzz: $name for ${seconds}s"
  run_one "$name" &
  running[$!]=$name
done
for pid in "${!running[@]}"; do finish_one "$pid"; done
if [ -n "$failed" ]; then
  echo "fuzz: failures in:$failed" >&2
  exit 1
fi
echo "fuzz: no findings"
