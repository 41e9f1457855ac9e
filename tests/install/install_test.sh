#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses the installed programs from there alone:
# each one's help, its man page, and a small pipeline (simulate two pairs, process one, run
# both as a batch, merge, plot the run and the merged campaign). Where it may (root, with
# unshare), it hides the source and build trees behind empty folders in a mount namespace of
# its own, so that a program that still reached into them fails here.
#
#   bash tests/install/install_test.sh BUILD_DIR SOURCE_DIR PROGRAMS_FILE
#
# Exit status 0 when everything worked, 1 when something did not, 77 (skip) when GNU parallel,
# which the batch needs, is missing. It removes only its own temporary folder.
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
programs=()
while read -r program package; do
    [[ -z $program || $program == \#* ]] && continue
    programs+=("$program")
done <"$3"

if ! command -v parallel >/dev/null; then
    echo "Skipped: GNU parallel is not installed (Debian package parallel); orvelis-batch needs it"
    exit 77
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvelis-install-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log"

# The checks, run as a script of their own so that nothing of this one's folders is needed.
cat >"$tmp/use.sh" <<'EOF'
set -euo pipefail
prefix=$1
shift
export PATH=$prefix/bin:/usr/bin:/bin HOME=$prefix/../home  # GNU parallel keeps files in HOME
unset ORVELIS ORVELIS_MERGE ORVELIS_BATCH PYTHONPATH
fail() { echo "FAILED: $*"; exit 1; }
mkdir "$HOME" "$prefix/../work" && cd "$prefix/../work"

for program in "$@"; do
    path=$(command -v "$program") || fail "$program is not installed in $prefix/bin"
    [[ $path == "$prefix/bin/$program" ]] || fail "$program found at $path"
    if [[ $program == orvelis ]]; then
        status=0
        orvelis -h >help.txt || status=$?
        ((status == 1)) || fail "orvelis -h: exit status $status"
    else
        "$program" --help >help.txt || fail "$program --help: exit status $?"
    fi
    [[ -s help.txt ]] || fail "$program: no help"
    page=$prefix/share/man/man1/$program.1.gz
    gzip -t "$page" 2>/dev/null || fail "no man page $page"
    zcat "$page" | grep -q "^\.SH OPTIONS" || fail "$page has no OPTIONS"
done
for command in map spectrum fom report; do
    orvelis-plot "$command" --help >/dev/null || fail "orvelis-plot $command --help"
done

# The pipeline: two simulated pairs, a run of one, a batch of both, a merge, the pictures.
for seed in 1 2; do
    orvelis-sim --pulses 1500 --seed "$seed" --quiet --high "p${seed}_high.dat" \
        --low "p${seed}_low.dat" --truth "truth$seed.csv"
done
orvelis -f p1_high.dat -d p1_low.dat -o run1 -k 10 >run1.log || fail "orvelis: exit status $?"
[[ -s run1_Eamp.csv && -s run1_statistics.txt ]] || fail "orvelis wrote no matrix"
orvelis-batch --dir . --out camp -- -k 10 2>batch.log || { cat batch.log; fail "orvelis-batch"; }
grep -q " $prefix/bin/orvelis " camp/joblog || fail "the batch did not run the installed orvelis"
cmp -s run1_Eamp.csv camp/runs/p1/p1_Eamp.csv || fail "the batch's run differs from the run"
orvelis-merge -o total_Eamp.csv camp/runs/p1/p1_Eamp.csv camp/runs/p2/p2_Eamp.csv >/dev/null ||
    fail "orvelis-merge: exit status $?"
cmp -s total_Eamp.csv camp/merged_Eamp.csv || fail "the merge differs from the batch's"
orvelis-plot map run1_Eamp.csv -o map.png || fail "orvelis-plot map"
orvelis-plot report camp/merged -o report.png || fail "orvelis-plot report of the campaign"
for picture in map.png report.png; do
    [[ $(head -c 4 "$picture" | od -An -c | tr -d ' ') == 211PNG ]] || fail "$picture is no PNG"
done
# The Python package, as a notebook imports it.
PYTHONPATH=$prefix/lib/python3/dist-packages python3 -c \
    'import orvelisplot; print(orvelisplot.load_final_report("camp/merged_statistics.txt")["pulses_processed"])' \
    >pulses.txt || fail "import orvelisplot from the prefix"
[[ $(cat pulses.txt) == 3000 ]] || fail "merged campaign: $(cat pulses.txt) pulses, not 3000"
echo "installed programs work from $prefix: ${*}"
EOF

# Hide the trees (and leave the temporary folder visible) where a mount namespace can be had.
hide=()
for tree in "$source" "$build"; do
    case $tmp/ in "$tree"/*) continue ;; esac
    inside=0
    for hidden in "${hide[@]}"; do
        case $tree/ in "$hidden"/*) inside=1 ;; esac
    done
    ((inside)) || hide+=("$tree")
done
status=0
if ((EUID == 0)) && unshare --mount true 2>/dev/null; then
    # shellcheck disable=SC2016
    unshare --mount --propagation private bash -c '
        tmp=$1 count=$2
        shift 2
        for tree in "${@:1:count}"; do
            mount -t tmpfs -o size=1m,mode=0755 orvelis-hidden "$tree"
            [[ ! -e $tree/CMakeLists.txt ]] || { echo "FAILED: $tree is still visible"; exit 1; }
        done
        exec bash "$tmp/use.sh" "$tmp/prefix" "${@:count+1}"
    ' _ "$tmp" "${#hide[@]}" "${hide[@]}" "${programs[@]}" || status=$?
else
    echo "(the source and build trees stay visible: hiding them needs root and unshare)"
    bash "$tmp/use.sh" "$prefix" "${programs[@]}" || status=$?
fi
exit "$status"
