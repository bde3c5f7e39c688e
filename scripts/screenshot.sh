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
# The window runs a second time with the stage previews on; each preview
# (Open3D's viewer, titled "<step> - LSC") is closed with Escape once it shows.
cat > "$work/session.sh" <<'SESSION'
#!/usr/bin/env bash
"$LSC_APP" &
app=$!
while kill -0 "$app" 2>/dev/null; do
    for id in $(xdotool search --name " - LSC$" 2>/dev/null); do
        echo "closing preview: $(xdotool getwindowname "$id")"
        xdotool windowfocus --sync "$id" key Escape 2>/dev/null || true
    done
    sleep 1
done
wait "$app"
SESSION
chmod +x "$work/session.sh"
export LSC_APP="$build/src/app/lithoscribe" LSC_SCREENSHOT_DIR="$root/docs" \
    LSC_SCREENSHOT_INPUT="$work/input" LSC_SCREENSHOT_PREVIEWS=1
xvfb-run -a -s "-screen 0 1280x1024x24" "$work/session.sh"
echo "run output:"
find "$work/input/LSC" -maxdepth 2 | sed "s|$work/||" | head -20
echo "run summary:"
cut -c1-160 "$work"/input/LSC/*/summary_*.csv
