#!/usr/bin/env bash
# tools/setup.sh on a list of its own (one package that is there, one that is not), with a
# stand-in apt-get that only notes how it was called:
# - an unknown section is an error, even with --check;
# - without root and without sudo, or with sudo that needs a password and no terminal, it
#   prints the apt-get line to run as root and stops before apt-get;
# - as root it installs with a policy-rc.d in place that forbids starting services, and
#   removes it afterwards, or leaves the machine's own policy-rc.d as it is. /usr/sbin is an
#   empty folder of a mount namespace of this test's own there, so the machine's is not touched.
#
#   bash tests/install/setup_test.sh SOURCE_DIR
#
# Exit status 0 when all held, 1 when one did not, 77 (skip) without root or setpriv, or, after
# the other checks, when no mount namespace can be had for the root part.
set -uo pipefail
source=$(cd "$1" && pwd)
if ((EUID != 0)) || ! command -v setpriv >/dev/null; then
    echo "Skipped: the test runs setup.sh as root and as another user: it needs root and setpriv"
    exit 77
fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvelis-setup-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
failed=0
fail() { echo "FAILED: $*"; failed=1; }

missing=orvelis-no-such-package-25
mkdir -p "$tmp/tools" "$tmp/bin" "$tmp/nosudo" "$tmp/marks"
chmod 777 "$tmp/marks"
cp "$source/tools/setup.sh" "$tmp/tools/"
printf '# build: there\nbash\n\n# extra: missing\n%s\n' "$missing" >"$tmp/tools/packages.txt"
cat >"$tmp/bin/apt-get" <<EOF
#!/bin/sh
# Notes its arguments, and what a service's start would be told now.
status=none
[ -x /usr/sbin/policy-rc.d ] && { /usr/sbin/policy-rc.d munge start; status=\$?; }
echo "\$* (policy-rc.d \$status)" >>"$tmp/marks/apt-get"
EOF
cat >"$tmp/bin/sudo" <<EOF
#!/bin/sh
[ "\$1" = -n ] && { echo "sudo: a password is required" >&2; exit 1; }
echo "\$*" >>"$tmp/marks/sudo"
EOF
chmod 755 "$tmp/bin/apt-get" "$tmp/bin/sudo"
for tool in dirname dpkg-query; do ln -s "$(command -v "$tool")" "$tmp/nosudo/$tool"; done

setup() {  # user PATH args...: runs setup.sh with no terminal; sets status, out, err
    local user=$1 path=$2
    shift 2
    local as=()
    [[ $user == root ]] || as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    status=0
    "${as[@]}" setsid env -i PATH="$path" HOME="$tmp" /bin/bash "$tmp/tools/setup.sh" "$@" \
        </dev/null >"$tmp/marks/out" 2>"$tmp/marks/err" || status=$?
    out=$(cat "$tmp/marks/out")
    err=$(cat "$tmp/marks/err")
}

# Sections.
setup root "$tmp/bin:/usr/bin:/bin" --check tset
((status == 2)) || fail "--check tset: exit status $status"
[[ $err == *'unknown section "tset"'* && $err == *"build extra"* && -z $out ]] ||
    fail "--check tset said: $out / $err"
setup root "$tmp/bin:/usr/bin:/bin" --check build
((status == 0)) && [[ -z $out$err ]] || fail "--check build: $status, $out / $err"
setup root "$tmp/bin:/usr/bin:/bin" --check
((status == 1)) && [[ $out == "$missing" ]] || fail "--check: $status, $out"
setup root "$tmp/bin:/usr/bin:/bin" build tset
((status == 2)) || fail "build tset: exit status $status"

# Neither root nor a sudo that can ask: the line to run, and nothing run.
line="    apt-get update && apt-get install -y --no-install-recommends $missing"
for path in "$tmp/nosudo" "$tmp/bin:/usr/bin:/bin"; do
    setup nobody "$path"
    ((status == 1)) || fail "not root ($path): exit status $status"
    [[ $err == *$'\n'"$line"* ]] || fail "not root ($path) said: $err"
    [[ ! -e $tmp/marks/apt-get && ! -e $tmp/marks/sudo ]] || fail "not root ($path): apt-get ran"
done
[[ $err == *"sudo asks for a password and there is no terminal"* ]] || fail "sudo: $err"

# Root: apt-get runs under a policy-rc.d that forbids starting services, which goes again;
# a policy-rc.d of the machine's own stays as it was.
if ! unshare --mount true 2>/dev/null; then
    ((failed == 0)) || exit 1
    echo "Skipped: the root part needs a mount namespace (unshare); the other checks held"
    exit 77
fi
unshare --mount --propagation private bash -c '
    tmp=$1 missing=$2
    mount -t tmpfs -o size=1m,mode=0755 orvelis-empty /usr/sbin
    run() { env -i PATH="$tmp/bin:/usr/bin:/bin" /bin/bash "$tmp/tools/setup.sh" </dev/null >/dev/null 2>&1; }
    run || echo "FAILED: setup.sh as root: exit status $?"
    [[ ! -e /usr/sbin/policy-rc.d ]] || echo "FAILED: policy-rc.d left behind"
    printf "#!/bin/sh\nexit 0\n" >/usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d
    run || echo "FAILED: setup.sh as root, with a policy-rc.d: exit status $?"
    [[ $(cat /usr/sbin/policy-rc.d) == $'"'"'#!/bin/sh\nexit 0'"'"' ]] || echo "FAILED: policy-rc.d changed"
' _ "$tmp" "$missing" >"$tmp/marks/root" 2>&1
[[ ! -s $tmp/marks/root ]] || { cat "$tmp/marks/root"; failed=1; }
expected="update (policy-rc.d 101)
install -y --no-install-recommends $missing (policy-rc.d 101)
update (policy-rc.d 0)
install -y --no-install-recommends $missing (policy-rc.d 0)"
[[ $(cat "$tmp/marks/apt-get" 2>/dev/null) == "$expected" ]] ||
    fail "apt-get was called as: $(cat "$tmp/marks/apt-get" 2>/dev/null)"
((failed == 0)) && echo "setup.sh: sections checked, the root line printed without root, no service started"
exit "$failed"
