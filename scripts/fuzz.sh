#!/usr/bin/env bash
# Runs one fuzz target for a while: scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]
# TARGET is the NAME of fuzz/fuzz_NAME.cpp (scripts/fuzz.sh --list shows them). The target is built
# with clang, libFuzzer, AddressSanitizer and UBSan in build-fuzz/ (or $FUZZ_BUILD_DIR), and run on a
# working copy of its seed corpus fuzz/corpus/NAME/; new inputs it finds stay in the build folder.
# A crash input is written to build-fuzz/crashes/NAME/; once mended, copy it into the seed corpus so
# the normal test run replays it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" = "--list" ]; then
    for f in "$root"/fuzz/fuzz_*.cpp; do n=$(basename "$f" .cpp); echo "${n#fuzz_}"; done
    exit 0
fi
if [ $# -lt 2 ]; then
    echo "usage: $0 TARGET SECONDS [libFuzzer options...]   ($0 --list for the targets)" >&2
    exit 2
fi
target=$1
seconds=$2
shift 2
if [ ! -f "$root/fuzz/fuzz_$target.cpp" ]; then
    echo "No fuzz target $target (fuzz/fuzz_$target.cpp)" >&2
    exit 2
fi
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
if [ ! -f "$build/CMakeCache.txt" ]; then
    CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DKELVO_FUZZ=ON >/dev/null
fi
cmake --build "$build" --target "fuzz_$target" --parallel "${FUZZ_JOBS:-2}"
work="$build/corpus/$target"
crashes="$build/crashes/$target"
mkdir -p "$work" "$crashes"
# Qt looks for no display, plugins or settings here; keep its output quiet.
export QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES='*.debug=false'
# A smaller quarantine than the default keeps the run light on a shared machine.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:quarantine_size_mb=64}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
exec "$build/bin/fuzz_$target" -max_total_time="$seconds" -artifact_prefix="$crashes/" -print_final_stats=1 \
    "$@" "$work" "$root/fuzz/corpus/$target"
