#!/usr/bin/env bash
# Installs the Debian packages of tools/packages.txt that this machine lacks (through apt-get,
# as root or with sudo). Without a section name it takes every section; with names only theirs.
# With --check it only lists the missing ones and exits 1 when there are any.
#
#   bash tools/setup.sh                 install everything that is missing
#   bash tools/setup.sh build           only what building the programs needs
#   bash tools/setup.sh --check tests   list what the tests lack
#
# A section begins with a comment line "# <name>: <purpose>" in packages.txt; an unknown
# section name is an error (exit status 2). Without root, and without sudo that works here
# (none, or one that asks for a password with no terminal to ask on), it prints the apt-get
# line to run as root and exits with status 1 before anything else. Packages bring in no
# running service: while apt-get runs, a policy-rc.d (Debian's way to forbid starting
# services) is in place unless the machine has one already, and the systemd units and init
# scripts of the packages installed now are left disabled; the tests start private instances
# of the daemons they need.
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
sections=()
section=""
taking=1
while read -r line; do
    if [[ "$line" =~ ^#[[:space:]]*([A-Za-z0-9_-]+): ]]; then
        section="${BASH_REMATCH[1]}"
        sections+=("$section")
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
for name in "$@"; do
    [[ " ${sections[*]} " == *" $name "* ]] && continue
    echo "tools/setup.sh: unknown section \"$name\" (sections of tools/packages.txt:" \
        "${sections[*]})" >&2
    exit 2
done

if ((check)); then
    ((${#need[@]} == 0)) && exit 0
    printf '%s\n' "${need[@]}"
    exit 1
fi
((${#need[@]} == 0)) && exit 0

# Root, or sudo that can run here: without a password, or with a terminal to ask on.
as_root=()
if ((EUID != 0)); then
    if command -v sudo >/dev/null 2>&1 &&
        { sudo -n true 2>/dev/null || (: </dev/tty) 2>/dev/null; }; then
        as_root=(sudo)
    else
        {
            echo "tools/setup.sh: these Debian packages are missing: ${need[*]}"
            if command -v sudo >/dev/null 2>&1; then
                echo "tools/setup.sh: sudo asks for a password and there is no terminal; as root, run"
            else
                echo "tools/setup.sh: installing them needs root (there is no sudo); as root, run"
            fi
            echo
            echo "    apt-get update && apt-get install -y --no-install-recommends ${need[*]}"
            echo
        } >&2
        exit 1
    fi
fi

echo "tools/setup.sh: installing ${need[*]}" >&2
installed() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" { print $2 }'; }
before=$(installed)
policy=/usr/sbin/policy-rc.d
if [[ ! -e $policy ]]; then
    trap '"${as_root[@]}" rm -f "$policy"' EXIT
    printf '#!/bin/sh\n# tools/setup.sh: no service starts while it installs packages\nexit 101\n' |
        "${as_root[@]}" sh -c "cat >'$policy' && chmod 755 '$policy'"
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update
"${as_root[@]}" apt-get install -y --no-install-recommends "${need[@]}"

# The services of what came in now (the packages asked for and their dependencies) stay off.
disabled=()
while read -r pkg; do
    while read -r file; do
        case $file in
        /lib/systemd/system/*.service | /lib/systemd/system/*.socket | /lib/systemd/system/*.timer | \
            /usr/lib/systemd/system/*.service | /usr/lib/systemd/system/*.socket | \
            /usr/lib/systemd/system/*.timer)
            unit=${file##*/}
            [[ $unit == *@* ]] && continue  # templates are enabled only by instance
            if command -v deb-systemd-helper >/dev/null 2>&1; then
                "${as_root[@]}" deb-systemd-helper disable "$unit" >/dev/null 2>&1 || true
                disabled+=("$unit")
            fi
            ;;
        /etc/init.d/*)
            if command -v update-rc.d >/dev/null 2>&1; then
                "${as_root[@]}" update-rc.d "${file##*/}" disable >/dev/null 2>&1 || true
                disabled+=("${file##*/} (init script)")
            fi
            ;;
        esac
    done < <(dpkg-query -L "$pkg" 2>/dev/null)
done < <(comm -13 <(sort <<<"$before") <(installed | sort))
if ((${#disabled[@]} > 0)); then
    echo "tools/setup.sh: left disabled and not started: ${disabled[*]}" >&2
fi
