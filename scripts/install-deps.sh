#!/usr/bin/env bash
# Installs every Debian 12 package Lithoscribe needs to build, test and run.
# Idempotent: packages already present are left alone; apt-get update runs
# only when something is missing.
# The Slurm daemons and munge serve the local test cluster
# (scripts/slurm/local-cluster.sh); dpkg-dev (dpkg-shlibdeps), file and
# desktop-file-utils serve the Debian package and its check (scripts/package.sh).
set -euo pipefail

PACKAGES=(
    build-essential cmake ninja-build pkg-config ccache git
    libopen3d-dev
    qt6-base-dev libgl1-mesa-dev
    libcgal-dev libnanoflann-dev libeigen3-dev
    libopencv-imgproc-dev libopencv-core-dev
    libpng-dev libjpeg-dev libtiff-dev zlib1g-dev
    libzip-dev libdeflate-dev libisal-dev libcairo2-dev fonts-dejavu-core
    libfftw3-dev
    libcli11-dev libgtest-dev libgmock-dev libbenchmark-dev
    xvfb xauth xdotool
    python3-numpy
    clang libclang-rt-14-dev
    time
    chromium
    slurm-wlm munge
    dpkg-dev file desktop-file-utils
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ "${#missing[@]}" -eq 0 ]; then
    echo "install-deps: all ${#PACKAGES[@]} packages present"
    exit 0
fi

echo "install-deps: installing ${#missing[@]} package(s): ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
$SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "install-deps: done"
