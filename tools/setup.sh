#!/usr/bin/env bash
# Installs the Debian packages of tools/packages.txt that this machine lacks (as root, through
# apt-get). With --check it only lists the missing ones and exits 1 when there are any.
#
#   bash tools/setup.sh            install what is missing
#   bash tools/setup.sh --check    list what is missing
set -euo pipefail
cd "$(dirname "$0")"

need=()
while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done <packages.txt

if [[ "${1:-}" == --check ]]; then
    ((${#need[@]} == 0)) && exit 0
    printf '%s\n' "${need[@]}"
    exit 1
fi
((${#need[@]} == 0)) && exit 0

sudo=()
((EUID == 0)) || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${need[@]}"
