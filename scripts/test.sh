#!/usr/bin/env bash
# Builds everything with the tests and runs them all:
#   1. a Release build (window included) and its whole test suite;
#   2. an AddressSanitizer + UBSan build of the tests that exercise the file
#      readers, so an out-of-bounds read fails instead of passing by luck.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

JOBS="${JOBS:-$(nproc)}"
BUILD="${BUILD:-build}"

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DLITHOSCRIBE_BUILD_GUI=ON -DLITHOSCRIBE_BUILD_TESTS=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS"
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 900

# Reader tests under the sanitizers.
SANITIZE_TESTS=(mesh_read_test broken_mesh_test broken_meshes_test npz_test mesh_pipeline_test mesh_fuzz_test)
ASAN_BUILD="${BUILD}-asan"
cmake -S . -B "$ASAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DLITHOSCRIBE_BUILD_GUI=OFF -DLITHOSCRIBE_BUILD_TESTS=ON -DLITHOSCRIBE_SANITIZE=ON >/dev/null
targets=()
for t in "${SANITIZE_TESTS[@]}"; do
    if compgen -G "tests/*/$t.cpp" >/dev/null; then
        targets+=("$t")
    fi
done
cmake --build "$ASAN_BUILD" -j "$JOBS" --target "${targets[@]}"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
(cd "$ASAN_BUILD" && for t in "${targets[@]}"; do
    echo "== sanitizer run: $t"
    "./tests/$t" --gtest_brief=1
done)
echo "sanitizer: ${#targets[@]} passed, 0 failed"
