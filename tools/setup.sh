#!/usr/bin/env bash
# Installs the Debian packages of tools/packages.txt that this machine lacks (through apt-get,
# as root or with sudo). Without a section name it takes every section; with names only theirs.
# With --check it only lists the missing ones and exits 1 when there are any.
#
#   bash tools/setup.sh                 install everything that is missing
#   bash tools/setup.sh build           only what building the programs needs
#   bash tools/setup.sh --check tests   list what the tests lack
#
# A section begins with a comment line "# <name>: <purpose>" in packages.txt.
set -euo pipefail
cd "$(dirname "$0")"

check=0
if [[ "${1:-}" == --check ]]; then
    check=1
    shift
fi
wanted=" $* "

if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "tools/setup.sh: not a Debian system; install the packages of tools/packages.txt" \
        "(sections:${wanted% }) by hand" >&2
    exit $((check == 1 ? 1 : 0))
fi

need=()
section=""
taking=1
while read -r line; do
    if [[ "$line" =~ ^#[[:space:]]*([A-Za-z0-9_-]+): ]]; then
        section="${BASH_REMATCH[1]}"
        taking=0
        [[ "$wanted" == "  " || "$wanted" == *" $section "* ]] && taking=1
        continue
    fi
    [[ -z "$line" || "$line" == \#* ]] && continue
    ((taking)) || continue
    pkg="${line%%[[:space:]]*}"
    [[ "$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null)" == "install ok installed" ]] ||
        need+=("$pkg")
done <packages.txt

if ((check)); then
    ((${#need[@]} == 0)) && exit 0
    printf '%s\n' "${need[@]}"
    exit 1
fi
((${#need[@]} == 0)) && exit 0

echo "tools/setup.sh: installing ${need[*]}" >&2
sudo=()
((EUID == 0)) || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${need[@]}"
