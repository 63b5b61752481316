#!/usr/bin/env bash
# Includes point downwards only. Every source folder has a layer in the table below; a
# file may include its own folder and folders of a lower layer, never one of its own layer
# or a higher one. A folder missing from the table fails, so a new subsystem takes its
# place here when it arrives; "<folder>/*" gives every folder inside <folder> (each
# receiver backend) a layer of its own. Each folder's CMakeLists.txt builds one library
# named after it (src/engine/<folder> builds engine_<folder>). Non-zero on any breach.
set -euo pipefail
cd "$(dirname "$0")/.."

# folder (under src/)    layer
layers='
platform                 0
gpu                      0
engine/decode_log        0
rtc                      1
engine/core              1
engine/history           2
engine/radio             2
engine/radio/*           3
engine/radio/rx888       4
engine/receive           2
engine/modems            2
engine/imaging           3
engine/analysis          4
engine/report            3
engine/decode            4
engine/survey            5
engine/callsign          5
engine/live              6
engine/app               7
engine                   8
js8/codec                1
js8                      2
js8/tovrek               3
vorq/channel             1
vorq/message             1
vorq/receiver            2
vorq                     3
vellix/common            2
rtc                      2
vellix/portmap           2
vellix/setup             3
vellix/service           3
vellix/broker            3
gtk_shared               3
vellix/settings          4
vellix                   5
gui/*                   12
gui/support             11
gui/planner              9
gui/stats/model         10
gui/map/model           11
gui/map/layers          11.5
gui/telemetry/model     10
gui/listening/model     10
gui/modes_model         10
gui/config_model        10
gui/config              13
gui/shell              14
gui/selftest           15
gui                     16
'

declare -A layer
while read -r folder rank; do
    [ -z "$folder" ] && continue
    if [[ $folder == */\* ]]; then
        for inner in src/${folder%/\*}/*/; do
            inner=${inner#src/}
            layer[${inner%/}]=$rank
        done
    else
        layer[$folder]=$rank
    fi
done <<<"$layers"

# Every quoted include of every source file, checked against the table in one pass.
status=0
find src -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \) -print0 | sort -z |
    xargs -0 grep -n -H -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' /dev/null |
    awk -v table="$layers" '
        BEGIN {
            n = split(table, lines, "\n")
            for (i = 1; i <= n; i++) if (split(lines[i], f, " ") == 2) rank[f[1]] = f[2]
        }
        # The deepest table entry that holds a folder; empty when none does.
        # The program folder "engine" holds only its own files, not unlisted subfolders;
        # "<folder>/*" makes each folder inside <folder> one of its own.
        function folder_of(path,    start, parent) {
            start = path
            while (path != "" && path != ".") {
                if (path in rank) return (path == "engine" && start != path) ? "" : path
                parent = path
                if (sub(/\/[^\/]*$/, "", parent) == 0) parent = ""
                if ((parent "/*") in rank) {
                    rank[path] = rank[parent "/*"]
                    return path
                }
                path = parent
            }
            return ""
        }
        function dir(path) { if (sub(/\/[^\/]*$/, "", path) == 0) return "."; return path }
        {
            file = $0; sub(/:.*/, "", file)
            rest = substr($0, length(file) + 2); line = rest; sub(/:.*/, "", line)
            target = rest; sub(/^[^"]*"/, "", target); sub(/".*/, "", target)
            rel = file; sub(/^src\//, "", rel)
            own = folder_of(dir(rel))
            if (own == "") {
                if (!(file in told)) print file ": folder " dir(rel) " has no layer in scripts/check-includes.sh" > "/dev/stderr"
                told[file] = 1; bad = 1; next
            }
            if ((getline probe < ("src/" target)) < 0) next   # not ours (a system or vendor header)
            close("src/" target)
            theirs = folder_of(dir(target))
            if (theirs == own) next
            if (theirs == "" || rank[theirs] + 0 >= rank[own] + 0) {
                print file ":" line ": " own " (layer " rank[own] ") includes " target \
                    " (" (theirs == "" ? "no layer" : theirs " layer " rank[theirs]) ")" > "/dev/stderr"
                bad = 1
            }
        }
        END { exit bad }' || status=1

# One library per folder, named after it.
for folder in "${!layer[@]}"; do
    list="src/$folder/CMakeLists.txt"
    [ -f "$list" ] || continue
    libraries=$(grep -oE '^[[:space:]]*(morlith_library|add_library)\([A-Za-z0-9_-]+' "$list" | sed -E 's/.*\(//' || true)
    expected=$(tr / _ <<<"$folder")
    [ "$folder" = platform ] && expected=platform
    [ "$folder" = gpu ] && expected=morlith-gpu   # the shared library keeps its published name
    for library in $libraries; do
        case "$library" in
            "$expected" | "${expected}_avx2") ;;   # an object library of the same sources compiled twice
            *) echo "$list: builds $library; a folder builds one library, $expected" >&2; status=1 ;;
        esac
    done
done

[ $status -eq 0 ] && echo "Includes point downwards; one library per folder."
exit $status
