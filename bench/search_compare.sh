#!/usr/bin/env bash
# Content search, walking and file search beside ripgrep, one search per process, at the same
# thread count (1 and all cores), warm cache, timed by hyperfine. Each case first checks that both
# find the same numbers of files and matches (or of files listed); then it prints ours/rg, the
# ratio of mean times (goal: at most 1.0). Installs Debian's hyperfine when it is missing.
#
#   bench/search_compare.sh [tree...]     default: node_modules (after npm ci), /usr/include, the repository
set -euo pipefail
set -f  # the cases hold globs for the searches, never for this shell
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
need_package hyperfine
build_target search_compare_bench
ours="$build/server/src/framework_services/search/search_compare_bench"
all="$(nproc)"
if [ $# -gt 0 ]; then trees=("$@"); else trees=("$root/node_modules" /usr/include "$root"); fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# name | our arguments | ripgrep's arguments (both before the tree). The first four are the
# search benchmark's built-in suite.
cases=(
  "raw-import|import|-F -i import"
  "include-py|-g *.py import|-F -i -g *.py import"
  "exclude-ts|-x *.ts import|-F -i -g !*.ts import"
  # Our globs match the relative path too: "*_*" is any path holding "_", a name or a directory.
  "include-under-exclude-ts|-g *_* -x *.ts import|-F -i -g *_* -g **/*_*/** -g !*.ts import"
  "case-sensitive literal|-s import|-F -s import"
  "rare literal|-s zqxjvkw|-F -s zqxjvkw"
  "regex|-e -s [A-Z][a-z]+Error|-s [A-Z][a-z]+Error"
  "whole words|-w -s int|-F -w -s int"
)

rg_counts() {  # rg arguments...: "files F matches M"
  rg --no-config --json --stats "$@" | python3 -c '
import json, sys
for line in sys.stdin:
    m = json.loads(line)
    if m["type"] == "summary":
        s = m["data"]["stats"]
        print("files %d matches %d" % (s["searches_with_match"], s["matches"]))'
}

ratio() {  # our command, rg command: the ratio of mean times
  # -i: rg exits 1 when it finds nothing.
  hyperfine -N -i --warmup 3 --output=pipe --export-json "$work/t.json" "$1" "$2" >/dev/null 2>&1
  python3 -c '
import json
r = json.load(open("'"$work/t.json"'"))["results"]
print("%8.4f s %8.4f s   %5.2f" % (r[0]["mean"], r[1]["mean"], r[0]["mean"] / r[1]["mean"]))'
}

row() {  # label, our command, rg command, our count, rg count
  if [ "$4" != "$5" ]; then
    printf '%-34s counts differ: ours %s, rg %s%s\n' "$1" "$4" "$5" "$(note)"
    return
  fi
  printf '%-34s %s   (%s)\n' "$1" "$(ratio "$2" "$3")" "$4"
}

note() {  # why our last count may be lower
  if grep -q interrupted "$work/err" 2>/dev/null; then
    echo " (ours stops a file at 16 MiB of match text, each match carrying its line)"
  fi
}

count() {  # our count, the truncation reason kept for note()
  "$ours" "$@" 2>"$work/err"
}

for tree in "${trees[@]}"; do
  [ -d "$tree" ] || { echo "skipping $tree: not a directory"; continue; }
  echo
  echo "== $tree ($(rg --files --no-config "$tree" | wc -l) files)"
  printf '%-34s %10s %10s %7s\n' "case" "ours" "rg" "ours/rg"
  for n in 1 "$all"; do
    for c in "${cases[@]}"; do
      IFS='|' read -r name mine theirs <<<"$c"
      # shellcheck disable=SC2086
      row "$name -j$n" "$ours content $tree $n $mine" "rg --no-config -j$n $theirs $tree" \
        "$(count content "$tree" "$n" $mine)" "$(rg_counts -j"$n" $theirs "$tree")"
    done
    # Multi-line: ours always on one thread.
    row "multi-line (ours -j1) rg -j$n" "$ours content $tree 1 -s '}\n}'" "rg --no-config -j$n -U -s '}\r?\n}' $tree" \
      "$(count content "$tree" 1 -s '}\n}')" "$(rg_counts -j"$n" -U -s '}\r?\n}' "$tree")"
    row "walk -j$n" "$ours walk $tree $n" "rg --no-config --files -j$n $tree" \
      "$("$ours" walk "$tree" "$n")" "files $(rg --no-config --files -j"$n" "$tree" | wc -l)"
  done
  row "file search, no match" "$ours names $tree zqxjvkw" "rg --no-config --files -j1 -g *zqxjvkw* $tree" \
    "$("$ours" names "$tree" zqxjvkw)" "found $(rg --no-config --files -j1 -g '*zqxjvkw*' "$tree" | wc -l)"
done
