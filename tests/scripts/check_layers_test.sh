#!/usr/bin/env bash
# Runs scripts/check-layers.sh over small trees of its own: a tree that keeps its layers passes; an
# include upward, one into a layer its row does not list, one into an unlisted folder, and a table
# whose row lists a layer above it each fail, naming the file, the line and the include.
set -uo pipefail
script=$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-layers.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# make_tree DIR: a tree of three layers, low/ < mid/ < top/, plus side/ that only low/ is below.
make_tree() {
    mkdir -p "$1/docs" "$1/low" "$1/mid" "$1/top" "$1/side" "$1/build/x"
    cat > "$1/docs/architecture.md" <<'DOC'
# Architecture

## Layers

| folder | target | may include | holds |
|---|---|---|---|
| `low/` | `low` | — | the bottom |
| `mid/` | `mid` | `low/` | the middle |
| `side/` | `side` | `low/` | beside the middle |
| `top/` | `top` | `low/` `mid/` | the top |

## Something else

| folder | target | may include | holds |
|---|---|---|---|
| `nowhere/` | `x` | `top/` | a table outside the section, ignored |
DOC
    printf '#pragma once\n' > "$1/low/a.h"
    printf '#include "mid/b.h"\n\n#include "low/a.h"\n#include "suite_version.h"\n' > "$1/mid/b.cpp"
    printf '#pragma once\n#include "low/a.h"\n' > "$1/mid/b.h"
    printf '#include "top/c.h"\n#include "mid/b.h"\n#include "low/a.h"\n#include "c.moc"\n#include <QString>\n' > "$1/top/c.cpp"
    printf '#pragma once\n' > "$1/top/c.h"
    printf '#include "top/c.h"\n' > "$1/build/x/generated.cpp"
}

# expect NAME STATUS PATTERN DIR: the script over DIR exits with STATUS (0 or non-zero) and, when
# PATTERN is given, prints a line matching it.
expect() {
    local name=$1 status=$2 pattern=$3 dir=$4 output code
    output=$("$script" "$dir" 2>&1)
    code=$?
    if { [ "$status" = 0 ] && [ $code -ne 0 ]; } || { [ "$status" != 0 ] && [ $code -eq 0 ]; }; then
        echo "FAIL $name: exit $code"; echo "$output"; failures=$((failures + 1)); return
    fi
    if [ -n "$pattern" ] && ! grep -qE "$pattern" <<<"$output"; then
        echo "FAIL $name: no line matching $pattern in:"; echo "$output"; failures=$((failures + 1)); return
    fi
    echo "ok   $name"
}

make_tree "$work/clean"
expect "layers kept" 0 "" "$work/clean"

make_tree "$work/upward"
printf '#pragma once\n\n#include "top/c.h"\n' > "$work/upward/low/a.h"
expect "include upward" 1 '^low/a\.h:3: #include "top/c\.h": low/ may not include top/ \(a layer above it\)$' "$work/upward"

make_tree "$work/sideways"
printf '#include "side/d.h"\n' >> "$work/sideways/top/c.cpp"
printf '#pragma once\n' > "$work/sideways/side/d.h"
expect "include of a layer not in its row" 1 '^top/c\.cpp:6: #include "side/d\.h": top/ may not include side/ \(not in its row\)$' "$work/sideways"

make_tree "$work/unlisted"
printf '#include "elsewhere/e.h"\n' >> "$work/unlisted/mid/b.cpp"
expect "include of an unlisted folder" 1 '^mid/b\.cpp:5: #include "elsewhere/e\.h" reaches a folder the layer table does not list$' "$work/unlisted"

make_tree "$work/stray"
mkdir -p "$work/stray/stray"
printf '#include "low/a.h"\n' > "$work/stray/stray/f.cpp"
expect "file in an unlisted folder" 1 '^stray/f\.cpp:1: ' "$work/stray"

make_tree "$work/table"
sed -i 's/| `mid\/` | `mid` | `low\/` |/| `mid\/` | `mid` | `low\/` `top\/` |/' "$work/table/docs/architecture.md"
expect "table row listing a layer above it" 1 'the row of mid/ may include top/, which is no row above it' "$work/table"

make_tree "$work/notable"
printf '# Architecture\n\n## Layers\n\nNo table.\n' > "$work/notable/docs/architecture.md"
expect "no table" 2 'no layer table' "$work/notable"

[ $failures -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
