#!/usr/bin/env bash
# Builds the Debian package from a built Release tree (scripts/package.sh) and
# checks it as a user meets it: its name and file list, its dependencies
# (apt's plan for this machine and for one with nothing installed; nothing is
# installed), the desktop entry,
# the manual page, --version of the unpacked programs, the window starting
# with the resources of the unpacked tree, and a small mesh run of the unpacked
# lithoscribe-batch from a folder outside the checkout. The package is unpacked
# into a temporary folder (dpkg-deb -x): the machine is left as it was.
#   tests/install/package_check.sh BUILD
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:?usage: package_check.sh BUILD}" && pwd)"

fail() { echo "package check: FAILED: $*" >&2; exit 1; }

deb="$(BUILD="$build" bash "$root/scripts/package.sh")"
work="$(mktemp -d /tmp/lsc-package-check.XXXXXX)"
trap 'rm -rf "$work"' EXIT
echo "package check: $deb"

# Name: lithoscribe_<version>_<arch>.deb with the project's version.
version="$(dpkg-deb -f "$deb" Version)"
arch="$(dpkg-deb -f "$deb" Architecture)"
[ "$(basename "$deb")" = "lithoscribe_${version}_${arch}.deb" ] ||
    fail "$(basename "$deb") is not named lithoscribe_${version}_${arch}.deb"
project_version="$(sed -n 's/^project(lithoscribe VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
[ "$version" = "$project_version" ] || fail "package version $version, project $project_version"

# Files: both programs, every resource, the desktop entry and icon, the manual
# page; nothing outside /usr and nothing of the build's own tools.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/files"
wanted=(/usr/bin/lithoscribe /usr/bin/lithoscribe-batch
    /usr/share/applications/lithoscribe.desktop
    /usr/share/icons/hicolor/256x256/apps/lithoscribe.png
    /usr/share/man/man1/lithoscribe-batch.1.gz)
for f in "$root"/resources/*; do wanted+=("/usr/share/lithoscribe/$(basename "$f")"); done
for f in "${wanted[@]}"; do
    grep -qxF "$f" "$work/files" || fail "the package lacks $f"
done
grep -qE '^/usr/lib/.*lithoscribe/liblithoscribe_open3d\.so$' "$work/files" ||
    fail "the package lacks the 3-D library's module (liblithoscribe_open3d.so)"
if grep -v -e '^/$' -e '^/usr/' "$work/files"; then fail "files outside /usr (above)"; fi
if grep -e make-examples -e make-icons -e _test "$work/files"; then fail "build tools packed (above)"; fi

# Dependencies: worked out from the programs' libraries, and all to be had.
depends="$(dpkg-deb -f "$deb" Depends)"
for d in libqt6widgets6 libopen3d fonts-dejavu-core qt6-qpa-plugins; do
    [[ "$depends" == *"$d"* ]] || fail "Depends lacks $d: $depends"
done
apt-get install --simulate -qq "$deb" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "apt cannot install the package here (simulated)"; }
# As on a fresh machine: apt's plan when nothing at all is installed yet (needs
# the package lists, which scripts/install-deps.sh fetches).
if compgen -G "/var/lib/apt/lists/*_Packages*" >/dev/null; then
    : >"$work/empty-status"
    apt-get install --simulate -o Dir::State::status="$work/empty-status" "$deb" \
        >"$work/apt-fresh.log" 2>&1 && grep -q '^Inst lithoscribe ' "$work/apt-fresh.log" ||
        { tail -20 "$work/apt-fresh.log" >&2; fail "apt cannot install it on a fresh system (simulated)"; }
else
    echo "package check: no apt package lists; the fresh-system plan is not checked"
fi

dpkg-deb -x "$deb" "$work/root"
desktop-file-validate "$work/root/usr/share/applications/lithoscribe.desktop" ||
    fail "desktop-file-validate refused lithoscribe.desktop"
gzip -dc "$work/root/usr/share/man/man1/lithoscribe-batch.1.gz" >"$work/man"
grep -q '^\.TH LITHOSCRIBE-BATCH 1' "$work/man" || fail "the manual page has no title line"
grep -qF '\-\-shard' "$work/man" || fail "the manual page lacks the --help texts"

# --version of the unpacked programs: the build's version text.
cd "$work"
build_version="$("$build/src/cli/lithoscribe-batch" --version)"
build_version="${build_version#lithoscribe-batch }"
[[ "$build_version" == "$version"* ]] || fail "the build's version $build_version is not $version"
[ "$("$work/root/usr/bin/lithoscribe-batch" --version)" = "lithoscribe-batch $build_version" ] ||
    fail "lithoscribe-batch --version: $("$work/root/usr/bin/lithoscribe-batch" --version)"
[ "$("$work/root/usr/bin/lithoscribe" --version)" = "lithoscribe $build_version" ] ||
    fail "lithoscribe --version: $("$work/root/usr/bin/lithoscribe" --version)"

# The window starts from the unpacked tree (its resources found in
# ../share/lithoscribe beside it), photographs its tabs and closes.
QT_QPA_PLATFORM=offscreen LSC_SCREENSHOT_DIR="$work/shots" \
    timeout 120 "$work/root/usr/bin/lithoscribe" >"$work/window.log" 2>&1 ||
    { cat "$work/window.log" >&2; fail "the unpacked window did not start"; }
[ -s "$work/shots/overview.png" ] || fail "the unpacked window showed no Overview"

# A small mesh run of the unpacked runner, from a folder outside the checkout:
# a PLY and an OBJ scan (the OBJ one read through the packed module).
"$build/src/cli/lithoscribe-make-examples" --single 20000 "$work/scans/panel.ply" >/dev/null
"$build/src/cli/lithoscribe-make-examples" --single 5000 "$work/scans/relief.obj" >/dev/null
"$work/root/usr/bin/lithoscribe-batch" mesh "$work/scans" --output "$work/out" --quiet \
    >"$work/run.log" 2>&1 || { cat "$work/run.log" >&2; fail "the mesh run failed"; }
[ -s "$work/out/panel/panel_depth_map.png" ] || fail "the run wrote no depth map"
[ -s "$work/out/relief/relief_depth_map.png" ] || fail "the run wrote no depth map of the OBJ scan"
[ -s "$work/out/report.html" ] || fail "the run wrote no report"
compgen -G "$work/out/summary_*.csv" >/dev/null || fail "the run wrote no summary"
python3 - "$work/out/run.json" "$build_version" "$work/scans" <<'PY' || fail "run.json (above)"
import json, sys
record = json.load(open(sys.argv[1], encoding="utf-8"))
want = {"version": sys.argv[2], "input": sys.argv[3], "scans_done": 2, "scans_failed": 0}
bad = {k: record.get(k) for k, v in want.items() if record.get(k) != v}
if bad or not record.get("finished") or record["settings"].get("tool") != "mesh":
    print("run.json:", record, "differs in", bad, file=sys.stderr)
    sys.exit(1)
PY
echo "package check: passed ($(wc -l <"$work/files") entries, $(du -h "$deb" | cut -f1))"
