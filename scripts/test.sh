#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build with
# all tests, then the unit and end-to-end tests under AddressSanitizer+UBSan
# and under ThreadSanitizer, then the stages in tests/stages/ in name order (each
# may skip itself with one line: package packs and checks the Debian package,
# vm runs the VM tests). Exits non-zero on any failure.
# SANITIZERS=0 skips the sanitizer builds; STAGES=0 skips the extra stages.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

start=$(date +%s)
bash scripts/setup.sh

echo "== build"
# Configured for the package's prefix, so the package stage packs this build as it is.
BUILD_DIR="$root/build" bash scripts/build.sh -DCMAKE_INSTALL_PREFIX=/usr
echo "== tests"
(cd build && ctest --output-on-failure --timeout 900 -j2)

if [ "${SANITIZERS:-1}" != "0" ]; then
  for san in address thread; do
    echo "== unit and end-to-end tests under $san sanitizer"
    BUILD_DIR="$root/build-$san" bash scripts/build.sh -DSANITIZE=$san -DBUILD_BENCHMARKS=OFF
    (cd "build-$san" && ASAN_OPTIONS=detect_leaks=1 \
        TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=7 suppressions=$root/tests/sanitizers/tsan.supp" \
        ctest --output-on-failure --timeout 900 -j2 -L 'unit|e2e')
  done
fi

if [ "${STAGES:-1}" != "0" ]; then
  for stage in tests/stages/*.sh; do
    [ -e "$stage" ] || continue
    echo "== stage $(basename "$stage" .sh)"
    bash "$stage"
  done
fi
echo "== all tests passed in $(( $(date +%s) - start )) s"
