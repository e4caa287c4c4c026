#!/usr/bin/env bash
# The file service's listing and usage scan beside the command-line tools, one operation per
# process, warm cache, timed by hyperfine:
#   - list_directory of a folder of 200,000 empty files beside `ls -f` (readdir alone, the floor)
#     and `find -maxdepth 1 -printf` of the facts each listed entry carries (name, paths, type,
#     size, modification time, mode, owner, group, link target);
#   - a usage scan of about 900,000 entries (900 folders of 999 empty files) beside `du -s`.
# Each case first checks that both sides count the same entries (and, for the scan, the same
# bytes as `du -sB1`), then prints both mean times and peer/ours (above 1: ours is faster). The
# start of our process alone (`none`) is shown too: the tools are small programs, ours links the
# whole server. The trees go in a temporary folder (TMPDIR) and are removed at the end.
#
#   bench/fs_compare.sh [listing entries] [usage folders] [files per usage folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
entries="${1:-200000}"
folders="${2:-900}"
per_folder="${3:-999}"
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
need_package hyperfine
build_target fs_compare_bench
ours="$build/server/fs_compare_bench"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

make_files() {  # folder count files-per-folder: empty files, in `count` subfolders (0: directly)
  /usr/bin/python3 - "$@" <<'PY'
import os, sys
top, folders, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
dirs = [top] if folders == 0 else [os.path.join(top, "d%04d" % i) for i in range(folders)]
for d in dirs:
    os.makedirs(d, exist_ok=True)
    for j in range(files):
        os.close(os.open(os.path.join(d, "f%07d" % j), os.O_CREAT | os.O_WRONLY, 0o644))
PY
}

times() {  # commands...: the mean time of each, in seconds, one a line
  hyperfine -N --warmup "$warmup" --runs "$runs" --output=pipe --export-json "$work/t.json" "$@" >/dev/null 2>&1
  /usr/bin/python3 -c 'import json, sys; [print(r["mean"]) for r in json.load(open(sys.argv[1]))["results"]]' "$work/t.json"
}

row() {  # label, our mean, peer label, peer mean
  awk -v l="$1" -v o="$2" -v p="$3" -v t="$4" \
    'BEGIN { printf "%-26s %10.1f ms   %-26s %10.1f ms   %6.2f\n", l, o * 1000, p, t * 1000, t / o }'
}

check() {  # what, ours, theirs
  if [ "$2" != "$3" ]; then
    echo "$1 differ: ours $2, peer $3" >&2
    exit 1
  fi
}

echo "== listing: $entries entries"
flat="$work/flat"
make_files "$flat" 0 "$entries"
facts='%f\t%p\t%P\t%y\t%s\t%T@\t%m\t%U\t%G\t%l\n'
check "listed entries" "$("$ours" list "$flat" | awk '{print $2}')" "$(find "$flat" -mindepth 1 -maxdepth 1 -printf x | wc -c)"
# shellcheck disable=SC2012  # ls is the peer measured here
check "ls entries" "$entries" "$(( $(ls -f "$flat" | wc -l) - 2 ))"
warmup=3 runs=20
mapfile -t t < <(times "$ours none" "$ours list $flat" "$ours list-reply $flat" "ls -f $flat" \
  "find $flat -mindepth 1 -maxdepth 1 -printf '$facts'")
printf '%-26s %13s   %-26s %13s   %6s\n' "ours" "mean" "peer" "mean" "peer/ours"
row "list_directory" "${t[1]}" "ls -f (readdir floor)" "${t[3]}"
row "list_directory" "${t[1]}" "find -maxdepth 1 -printf" "${t[4]}"
row "list_directory + reply" "${t[2]}" "find -maxdepth 1 -printf" "${t[4]}"
row "process start (none)" "${t[0]}" "ls -f (readdir floor)" "${t[3]}"
rm -rf "$flat"

echo
echo "== usage scan: $folders folders of $per_folder files"
tree="$work/tree"
make_files "$tree" "$folders" "$per_folder"
read -r _ bytes _ visited status < <("$ours" usage "$tree")
check "scan status" "$status" "complete"
check "entries" "$visited" "$(find "$tree" | wc -l)"
check "bytes" "$bytes" "$(du -sB1 "$tree" | cut -f1)"
echo "($visited entries, $bytes bytes)"
warmup=1 runs=5
mapfile -t t < <(times "$ours usage $tree" "du -s $tree")
printf '%-26s %13s   %-26s %13s   %6s\n' "ours" "mean" "peer" "mean" "peer/ours"
row "usage scan" "${t[0]}" "du -s" "${t[1]}"
