#!/usr/bin/env bash
# Builds everything with the tests and runs them all:
#   1. a Release build (window included) and its whole test suite;
#   2. the Debian package made from that build (scripts/package.sh) and checked
#      unpacked into a temporary folder (tests/install/package_check.sh);
#   3. as root: sharded runs on a single-node Slurm cluster started for the test;
#   4. an AddressSanitizer + UBSan build of the tests that exercise the file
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

# The Debian package, made from the Release tree just built (no second build).
bash tests/install/package_check.sh "$BUILD"

# Sharded batches on a real single-node Slurm cluster on this machine (the
# daemons run as root); the cluster is stopped whatever the test's outcome.
if [ "$(id -u)" -eq 0 ] && [ "${LSC_SKIP_CLUSTER_TEST:-0}" != 1 ]; then
    trap 'bash scripts/slurm/local-cluster.sh stop' EXIT
    cluster_start="$(bash scripts/slurm/local-cluster.sh start)"
    echo "$cluster_start" | grep -v '^export '
    export SLURM_CONF="${cluster_start##*export SLURM_CONF=}"
    timeout 600 bash tests/slurm/cluster_test.sh "$BUILD"
    bash scripts/slurm/local-cluster.sh stop
    trap - EXIT
else
    echo "cluster test skipped (needs root; LSC_SKIP_CLUSTER_TEST=1 skips it too)"
fi

# Reader tests under the sanitizers.
SANITIZE_TESTS=(clahe_test export_sets_test mesh_read_test broken_mesh_test broken_meshes_test npz_test word_deflate_test writers_test rasterise_test mesh_pipeline_test mesh_fuzz_test point_read_test point_normals_test outliers_test point_pipeline_test pcd_fuzz_test scan_fuzz_test las_reader_test laz_test laz_bad_input_test las_fuzz_test laz_fuzz_test report_test thumbnail_test relief_test)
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
