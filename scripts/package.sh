#!/usr/bin/env bash
# Builds the Debian package lithoscribe_<version>_<arch>.deb (Release, window
# included) with CPack and prints its path; messages go to standard error.
#   bash scripts/package.sh                 configures and builds in build-package/
#   BUILD=build bash scripts/package.sh     packages an existing Release build tree
#                                           with the window (what CI does)
# The package's dependencies are worked out from the programs' shared libraries
# (dpkg-shlibdeps); `sudo apt install ./lithoscribe_<version>_<arch>.deb` installs
# them along. Needs the packages of scripts/install-deps.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD="${BUILD:-build-package}"
JOBS="${JOBS:-$(nproc)}"

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt"; }
if [ -f "$BUILD/CMakeCache.txt" ]; then
    if [ "$(cache_value CMAKE_BUILD_TYPE)" != Release ] ||
        [ "$(cache_value LITHOSCRIBE_BUILD_GUI)" != ON ]; then
        echo "package: $BUILD is not a Release build with the window" \
            "(CMAKE_BUILD_TYPE=Release, LITHOSCRIBE_BUILD_GUI=ON); choose another BUILD" >&2
        exit 1
    fi
else
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DLITHOSCRIBE_BUILD_GUI=ON -DLITHOSCRIBE_BUILD_TESTS=OFF >&2
fi
cmake --build "$BUILD" -j "$JOBS" >&2

rm -f "$BUILD"/package/lithoscribe_*.deb
if ! (cd "$BUILD" && cpack -G DEB >package.log 2>&1); then
    cat "$BUILD/package.log" >&2
    echo "package: cpack failed (log above: $BUILD/package.log)" >&2
    exit 1
fi
debs=("$BUILD"/package/lithoscribe_*.deb)
if [ "${#debs[@]}" -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    echo "package: cpack wrote no lithoscribe_*.deb into $BUILD/package" >&2
    exit 1
fi
realpath "${debs[0]}"
