#!/usr/bin/env bash
# Sets up a fresh machine, builds Lithoscribe, makes the example scans and runs
# the headless batch over them. Outputs land in examples/LSC/<generated name>/.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target lithoscribe-batch lithoscribe-make-examples

if [ ! -f examples/panel_a.ply ]; then
    ./build/src/cli/lithoscribe-make-examples examples
fi
status=0
./build/src/cli/lithoscribe-batch mesh examples --rotate auto --clean "$@" || status=$?
# The examples hold one truncated file on purpose, so "some scans failed" (4) is a good end.
[ "$status" -eq 0 ] || [ "$status" -eq 4 ]
