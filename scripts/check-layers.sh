#!/usr/bin/env bash
# Checks every #include "..." of the project's sources against the layer table of
# docs/architecture.md ("## Layers"): a file may include headers of its own folder and of the folders
# its row lists under "may include", which must be rows above it (lower layers). An include into a
# folder the table does not list, or into one its row does not allow, fails with file:line.
# Includes without a folder are the build's generated files (suite_version.h, a test's .moc).
# Usage: scripts/check-layers.sh [ROOT]   (ROOT defaults to the repository holding this script)
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
doc=$root/docs/architecture.md
[ -f "$doc" ] || { echo "check-layers: $doc not found" >&2; exit 2; }

# The table's rows, one a line: "folder folder ...<TAB>allowed allowed ...".
rows=$(awk '
    /^## / { inLayers = ($0 == "## Layers"); next }
    !inLayers || !/^\|/ { if (inTable && !/^\|/) done = 1; next }
    done { next }
    {
        n = split($0, cells, "|")
        if (!inTable) {
            for (i = 2; i < n; i++) {
                cell = cells[i]; gsub(/^ +| +$/, "", cell)
                if (cell == "folder") folderCol = i
                if (cell == "may include") allowedCol = i
            }
            if (folderCol && allowedCol) inTable = 1
            next
        }
        if (cells[2] ~ /^ *-+ *$/) next
        print backticked(cells[folderCol]) "\t" backticked(cells[allowedCol])
    }
    function backticked(cell,    out, parts, k, m) {
        out = ""
        m = split(cell, parts, "`")
        for (k = 2; k <= m; k += 2) out = out (out == "" ? "" : " ") parts[k]
        return out
    }' "$doc")
[ -n "$rows" ] || { echo "check-layers: no layer table (folder, may include) under \"## Layers\" in $doc" >&2; exit 2; }

cd "$root"
includes=$(find . -mindepth 1 -type d \( -name 'build*' -o -name '.*' \) -prune -o -type f \( -name '*.h' -o -name '*.cpp' \) -print0 \
    | xargs -0 grep -nH '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' | sed 's#^\./##' || true)

printf '%s\n' "$includes" | awk -v rows="$rows" '
    BEGIN {
        bad = 0
        nrows = split(rows, lines, "\n")
        for (r = 1; r <= nrows; r++) {
            split(lines[r], halves, "\t")
            nf = split(halves[1], folders, " ")
            na = split(halves[2], allowed, " ")
            for (a = 1; a <= na; a++) {
                if (allowed[a] != "*" && !(allowed[a] in rowOf)) {
                    printf "docs/architecture.md: the row of %s may include %s, which is no row above it\n", folders[1], allowed[a]
                    bad = 1
                }
            }
            for (f = 1; f <= nf; f++) {
                rowOf[folders[f]] = r
                known[++nknown] = folders[f]
                for (a = 1; a <= na; a++) may[r, allowed[a]] = 1
            }
        }
    }
    function folderOf(path,    k, best) {
        best = ""
        for (k = 1; k <= nknown; k++)
            if (index(path, known[k]) == 1 && length(known[k]) > length(best)) best = known[k]
        return best
    }
    $0 == "" { next }
    {
        file = $0; sub(/:.*/, "", file)
        rest = substr($0, length(file) + 2)
        line = rest; sub(/:.*/, "", line)
        target = rest; sub(/^[^"]*"/, "", target); sub(/".*/, "", target)
        if (target !~ /\//) next
        from = folderOf(file)
        to = folderOf(target)
        if (from == "") { printf "%s:%s: %s is in a folder the layer table does not list\n", file, line, file; bad = 1; next }
        if (to == "") { printf "%s:%s: #include \"%s\" reaches a folder the layer table does not list\n", file, line, target; bad = 1; next }
        if (to == from || may[rowOf[from], "*"] || may[rowOf[from], to]) next
        printf "%s:%s: #include \"%s\": %s may not include %s (%s)\n", file, line, target, from, to, (rowOf[to] > rowOf[from] ? "a layer above it" : "not in its row")
        bad = 1
    }
    END { exit bad }'
