#!/usr/bin/env bash
# tools/install-deps.sh with stand-ins for dpkg-query (nothing is installed), apt-get (thousands
# of lines, failing when asked), id and sudo first on the PATH: one line per step, all of
# apt-get's output in the build folder's log, its last lines shown only on failure; as root and
# through sudo.
set -euo pipefail
script=$(cd "$(dirname "$0")/.." && pwd)/install-deps.sh
wanted=$(grep -v '^\s*#' "$(dirname "$script")/deps.txt" | grep -cv '^\s*$')
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat > "$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
exit 1
STUB
cat > "$work/bin/apt-get" <<'STUB'
#!/bin/sh
i=0
while [ $i -lt 2000 ]; do echo "apt-get $1: line $i"; i=$((i + 1)); done
if [ "$1" = "${FAIL_STEP:-}" ]; then echo "E: Unable to locate package x" >&2; exit 100; fi
[ "$1" != install ] || [ "$DEBIAN_FRONTEND" = noninteractive ] || exit 3
STUB
cat > "$work/bin/id" <<'STUB'
#!/bin/sh
echo "$FAKE_UID"
STUB
cat > "$work/bin/sudo" <<STUB
#!/bin/sh
echo "\$*" >> "$work/sudo_calls"
[ "\$1" = -v ] && exit 0
exec "\$@"
STUB
chmod +x "$work/bin/"*

failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}

# run NAME UID [FAIL_STEP]: runs the script; its exit code, output and error output in $work.
run() {
    rm -f "$work/sudo_calls"
    set +e
    PATH="$work/bin:$PATH" FAKE_UID=$2 FAIL_STEP=${3:-} BUILD_DIR="$work/build_$1" \
        bash "$script" > "$work/$1.out" 2> "$work/$1.err"
    echo $? > "$work/$1.code"
    set -e
}

steps=$'Updating the package lists ...\nInstalling '"$wanted"' packages ...'
for who in root:0 user:1000; do
    name=${who%%:*}
    run "$name" "${who#*:}"
    [[ $(cat "$work/$name.code") == 0 ]] || fail "$name: exit code $(cat "$work/$name.code")"
    [[ $(cat "$work/$name.out") == "$steps" ]] || fail "$name: printed $(head -c 300 "$work/$name.out")"
    [[ ! -s "$work/$name.err" ]] || fail "$name: error output $(head -c 300 "$work/$name.err")"
    log="$work/build_$name/install-deps.log"
    [[ $(grep -c '^apt-get ' "$log") == 4000 ]] || fail "$name: the log lacks apt-get's lines"
done
run root 0
[[ ! -e "$work/sudo_calls" ]] || fail "root: sudo was called"
run user 1000
[[ $(head -n 1 "$work/sudo_calls") == "-v" ]] || fail "user: sudo did not ask first"
grep -q '^apt-get update$' "$work/sudo_calls" || fail "user: no sudo apt-get update"
grep -q '^env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ' \
    "$work/sudo_calls" || fail "user: no sudo apt-get install"

run failing 0 install
[[ $(cat "$work/failing.code") != 0 ]] || fail "failing: exit code 0"
[[ $(cat "$work/failing.out") == "$steps" ]] || fail "failing: printed $(head -c 300 "$work/failing.out")"
grep -q 'E: Unable to locate package x' "$work/failing.err" || fail "failing: no tail shown"
(( $(wc -l < "$work/failing.err") < 40 )) || fail "failing: more than the tail shown"

exit $((failures > 0))
