#!/usr/bin/env bash
# Renders the window's icons, check mark, window icon and Overview header into
# resources/ (colours from resources/custom_theme.json). The outputs are committed;
# run this again after changing the theme or the drawings.
#   scripts/make_icons.sh [build folder]   (default: build-window)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-window}"
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLITHOSCRIBE_BUILD_GUI=ON
fi
cmake --build "$build" --target lithoscribe-make-icons -j2
QT_QPA_PLATFORM=offscreen "$build/src/app/lithoscribe-make-icons" "$root/resources"
