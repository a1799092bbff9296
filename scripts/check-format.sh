#!/usr/bin/env bash
# Lists the C++ files of the tree that clang-format (with the tree's .clang-format) would change, and
# fails when there is one. With --diff it shows the changes too. Nothing is rewritten: run
# `clang-format -i FILE` on a file to format it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
showDiff=false
[ "${1:-}" = "--diff" ] && showDiff=true
command -v clang-format >/dev/null || { echo "check-format: clang-format is missing (scripts/deps.sh installs it)" >&2; exit 2; }
unformatted=0
while IFS= read -r -d '' file; do
    if ! clang-format --style=file "$file" | cmp -s "$file" -; then
        echo "$file"
        $showDiff && { clang-format --style=file "$file" | diff -u "$file" - || true; }
        unformatted=$((unformatted + 1))
    fi
done < <(git ls-files -z -- '*.h' '*.cpp')
if [ $unformatted -gt 0 ]; then
    echo "check-format: $unformatted file(s) not formatted" >&2
    exit 1
fi
