#!/usr/bin/env bash
# Builds the suite and starts Kelvo on the embedded gateway.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"
build=${BUILD_DIR:-$root/build}
exec "$build/bin/Kelvo" "$@"
