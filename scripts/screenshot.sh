#!/usr/bin/env bash
# Starts the real window under a virtual X display and writes screenshots of its
# three tabs, the optional section, a tooltip and a Meshlight run (over two
# generated example panels) into docs/.
#   scripts/screenshot.sh [build folder]   (default: build-window, GUI on)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-window}"
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLITHOSCRIBE_BUILD_GUI=ON
fi
cmake --build "$build" --target lithoscribe lithoscribe-make-examples -j2

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$build/src/cli/lithoscribe-make-examples" --single 40000 "$work/input/panel_a.ply" >/dev/null
"$build/src/cli/lithoscribe-make-examples" --single 30000 --seed 2 "$work/input/site2/panel_b.obj" >/dev/null

mkdir -p "$root/docs"
LSC_SCREENSHOT_DIR="$root/docs" LSC_SCREENSHOT_INPUT="$work/input" \
    xvfb-run -a -s "-screen 0 1280x1024x24" "$build/src/app/lithoscribe"
echo "run output:"
find "$work/input/LSC" -maxdepth 2 | sed "s|$work/||" | head -20
echo "run summary:"
cut -c1-160 "$work"/input/LSC/*/summary_*.csv
