#!/usr/bin/env bash
# Sets up a fresh machine, builds Lithoscribe, makes the example scans and runs
# the headless batch of both tools over them: meshes (Meshlight) with outputs in
# examples/LSC/<generated name>/, point files (Cloudlight) with outputs in
# examples/points/LSC/<generated name>/.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target lithoscribe-batch lithoscribe-make-examples

if [ ! -f examples/panel_a.ply ] || [ ! -f examples/points/panel_e.las ]; then
    ./build/src/cli/lithoscribe-make-examples examples
fi
# The examples hold one truncated file per tool on purpose, so "some scans
# failed" (4) is a good end.
for tool in mesh cloud; do
    input=examples
    [ "$tool" = cloud ] && input=examples/points
    echo "== $tool run over $input"
    status=0
    ./build/src/cli/lithoscribe-batch "$tool" "$input" --rotate auto --clean "$@" || status=$?
    [ "$status" -eq 0 ] || [ "$status" -eq 4 ]
done
