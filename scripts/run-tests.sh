#!/usr/bin/env bash
# The whole test suite: the normal build, AddressSanitizer with
# UndefinedBehaviorSanitizer, ThreadSanitizer on the threaded tests, the AArch64
# cross build under qemu-aarch64, and the fuzz targets for a bounded time.
# Fails when any stage fails.  Stages can be picked: ZQ_STAGES="normal asan".
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${ZQ_BUILD_ROOT:-$top/build-tests}
jobs=${ZQ_JOBS:-$(nproc)}
stages=${ZQ_STAGES:-normal asan tsan aarch64 fuzz}
fuzz_seconds=${ZQ_FUZZ_SECONDS:-60}
# UndefinedBehaviorSanitizer with its alignment check, and float-to-integer
# conversions out of range (not part of "undefined").
ubsan=undefined,alignment,float-cast-overflow
# A fresh machine gets its dependencies first.
for tool in cmake flatc aarch64-linux-gnu-g++ qemu-aarch64 clang++; do
  command -v "$tool" >/dev/null || { "$top/scripts/install-deps.sh"; break; }
done
mkdir -p "$out"
export ZQ_TEST_SCRATCH="$out/scratch"
mkdir -p "$ZQ_TEST_SCRATCH"

passed=0; failed=0; status=0
note() { printf '\n=== %s\n' "$*"; }

# Runs ctest in a build folder and adds its counts to the totals.
run_ctest() {
  local dir=$1; shift
  local log="$dir/ctest.log"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@") 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -n "$line" ]; then
    local f n
    f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    n=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    passed=$((passed + n - f)); failed=$((failed + f))
  elif [ "$rc" != 0 ]; then
    failed=$((failed + 1))
  fi
  [ "$rc" = 0 ] || status=1
}

build() {
  "$top/scripts/build.sh" "$@" || { echo "build failed: $1"; status=1; return 1; }
}

for stage in $stages; do
  case $stage in
    normal)
      note "normal build"
      build "$out/normal" && run_ctest "$out/normal"
      ;;
    asan)
      note "AddressSanitizer + UndefinedBehaviorSanitizer"
      build "$out/asan" -DZQ_SANITIZE=address,$ubsan -DZQ_BUILD_BENCH=OFF &&
        ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
        run_ctest "$out/asan"
      ;;
    tsan)
      note "ThreadSanitizer (threaded tests)"
      build "$out/tsan" -DZQ_SANITIZE=thread -DZQ_BUILD_BENCH=OFF -- zq_threaded_tests &&
        TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest "$out/tsan" -L threaded
      ;;
    aarch64)
      note "AArch64 cross build under qemu-aarch64"
      build "$out/aarch64" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/aarch64-linux-gnu.cmake" \
        -DZQ_BUILD_BENCH=OFF &&
        run_ctest "$out/aarch64" -LE no_emulation --timeout 300 --repeat after-timeout:2
      ;;
    fuzz)
      note "fuzz targets, ${fuzz_seconds}s each"
      if build "$out/fuzz" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
           -DZQ_SANITIZE=address,$ubsan -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
           -DZQ_BUILD_FUZZ=ON -DZQ_BUILD_TESTS=OFF -DZQ_BUILD_BENCH=OFF; then
        for target in "$out"/fuzz/fuzz/fuzz_*; do
          [ -f "$target" ] && [ -x "$target" ] || continue
          name=$(basename "$target")
          corpus="$out/fuzz/corpus/$name"; mkdir -p "$corpus"
          seeds="$out/fuzz/fuzz/seeds/$name"; mkdir -p "$seeds"
          # Inputs that once found something are kept in the tree as seeds.
          kept=(); [ -d "$top/fuzz/seeds/$name" ] && kept=("$top/fuzz/seeds/$name")
          echo "--- $name"
          log="$out/fuzz/$name.log"
          # A run longer than -timeout is a hang, and reported as one.
          (cd "$out/fuzz" && HOME="$out/fuzz/home" "$target" -max_total_time="$fuzz_seconds" \
                -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 "$corpus" "$seeds" "${kept[@]}") >"$log" 2>&1
          rc=$?
          tail -n 25 "$log"
          if [ "$rc" = 0 ]; then
            passed=$((passed + 1))
          else
            failed=$((failed + 1)); status=1
          fi
        done
      fi
      ;;
    *) echo "unknown stage $stage"; status=1 ;;
  esac
done

printf '\nall stages: %d passed, %d failed\n' "$passed" "$failed"
exit $status
