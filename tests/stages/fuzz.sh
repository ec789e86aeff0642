#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Test stage: libFuzzer on the daemon's input entry points (fuzz/targets/), each
# for FUZZ_SECONDS (default 60) from its seed corpus in fuzz/corpus/<target>/
# and its fixed crashes in fuzz/regressions/<target>/. Any crash, leak,
# sanitizer report, out-of-memory or hang fails the stage; the input that did
# it is kept as <build-fuzz>/fuzz-results/<target>-crash-*. Prints executions
# and time per target at the end. Skips itself with one line without clang's
# libFuzzer. Longer runs by hand: FUZZ_SECONDS=3600 bash tests/stages/fuzz.sh
# FUZZ=0 skips it; FUZZ_ONLY=<pattern> runs only matching targets; FUZZ_ARGS
# are further libFuzzer options (e.g. -max_len=100000).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"

skip() {
  echo "fuzz: skipped: $*"
  exit 0
}
[ "${FUZZ:-1}" != "0" ] || skip "FUZZ=0"
command -v clang++ >/dev/null || skip "clang++ is not installed"
probe="$(mktemp -d)"
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe/p.cpp"
clang++ -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1 ||
  skip "clang++ cannot link libFuzzer (libclang-rt-14-dev missing?)"

stage_start=$(date +%s)
CC=clang CXX=clang++ BUILD_DIR="$build" bash "$root/scripts/build.sh" \
  -DBUILD_FUZZERS=ON -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF
echo "-- fuzz: built in $(($(date +%s) - stage_start)) s"

out="$build/fuzz-results"
rm -rf "$out"
mkdir -p "$out/corpus" "$out/tmp"
failed=()
summary=()
for source in "$root"/fuzz/targets/*.cpp; do
  name="$(basename "$source" .cpp)"
  # shellcheck disable=SC2254 # FUZZ_ONLY is a pattern on purpose
  case "$name" in ${FUZZ_ONLY:-*}) ;; *) continue ;; esac
  # New inputs go to a working corpus; the seeds in the repository stay as they are.
  work="$out/corpus/$name"
  mkdir -p "$work"
  dirs=("$work" "$root/fuzz/corpus/$name")
  [ -d "$root/fuzz/regressions/$name" ] && dirs+=("$root/fuzz/regressions/$name")
  options=(-max_total_time="$seconds" -timeout=60 -rss_limit_mb=3072 -print_final_stats=1
           -artifact_prefix="$out/$name-")
  case "$name" in
    # Whole answers and files from the first input on: libFuzzer's default
    # lets the length grow with the executions, which at a few hundred a
    # second kept the feed answers under 128 bytes after five minutes.
    settings_file) options+=(-dict="$root/fuzz/dict/xml.dict" -len_control=0) ;;
    feed_answer | settings_answer) options+=(-dict="$root/fuzz/dict/json.dict" -len_control=0) ;;
    face_frame)
      # OpenCV's general decoder (pictures other than JPEG) reserves the rows of
      # up to 2^30 pixels from the header before it reads any pixel data: only
      # pixels actually written count, through the RSS limit.
      # A frame runs the face networks: on a busy machine one took 20 s.
      options+=(-malloc_limit_mb=4096 -timeout=300)
      # Real face photos, read where they are, take the detector's whole way.
      faces="$root/../shared/faces/obama"
      if [ -d "$faces" ]; then
        mkdir -p "$out/faces"
        cp "$faces"/obama_240p.jpg "$faces"/obama_small.jpg "$out/faces/" 2>/dev/null || true
        dirs+=("$out/faces")
      fi ;;
    *) options+=(-dict="$root/fuzz/dict/json.dict") ;;
  esac
  echo "-- fuzz: $name for $seconds s"
  start=$(date +%s)
  set +e
  # shellcheck disable=SC2086 # FUZZ_ARGS are words on purpose
  (cd "$out" && TMPDIR="$out/tmp" ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1" \
      UBSAN_OPTIONS="print_stacktrace=1" \
      nice "$build/fuzz/fuzz_$name" "${options[@]}" ${FUZZ_ARGS:-} "${dirs[@]}") >"$out/$name.log" 2>&1
  status=$?
  set -e
  took=$(($(date +%s) - start))
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$name.log" | tail -1)
  corpus=$(find "$work" -type f | wc -l)
  if [ "$status" = 0 ]; then
    result=passed
  else
    result="FAILED (status $status)"
    failed+=("$name")
    grep -E -A30 '^==[0-9]+==ERROR|runtime error|^fuzz: |out-of-memory|Test unit written' "$out/$name.log" | head -60 || true
    echo "-- fuzz: $name: log $out/$name.log"
  fi
  summary+=("$(printf '%-18s %6s s %12s executions %8s new inputs  %s' "$name" "$took" "${execs:-?}" "$corpus" "$result")")
  rm -rf "$out/tmp"/*
done
echo "-- fuzz: results"
printf '%s\n' "${summary[@]}"
echo "-- fuzz: stage took $(($(date +%s) - stage_start)) s"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}"
  exit 1
fi
