#!/usr/bin/env bash
# Builds the suite and its Debian packages (libgateway2, libgateway-dev, kelvo, and qdxd when the
# service is part of the tree) into build/packages, or $PACKAGE_DIR. With --lintian the packages are
# checked with lintian afterwards (installed with apt-get when missing).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build=${BUILD_DIR:-$root/build}
out=${PACKAGE_DIR:-$build/packages}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" --parallel "$(nproc)"
rm -f "$out"/*.deb
cpack --config "$build/CPackConfig.cmake" -B "$out"
rm -rf "$out/_CPack_Packages"
ls -l "$out"/*.deb
if [ "${1:-}" = "--lintian" ]; then
    if ! command -v lintian >/dev/null; then
        sudo_cmd=()
        [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
        DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq lintian
    fi
    lintian --fail-on error "$out"/*.deb
fi
