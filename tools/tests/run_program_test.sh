#!/usr/bin/env bash
# tools/run-program and tools/run-tests with stand-ins for the package check, cmake, ctest and
# the program: run-program builds the program's target alone and hands its arguments to the
# program, run-tests builds everything. With a Ninja build folder as argument, also checks in
# its build graph that the program's target copies the looks, the fonts and the notice beside
# the program and builds no test or benchmark.
set -euo pipefail
tools=$(cd "$(dirname "$0")/.." && pwd)
top=$(dirname "$tools")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/build/bin"
cat > "$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
printf 'install ok installed'
STUB
for tool in cmake ctest; do
    cat > "$work/bin/$tool" <<STUB
#!/bin/sh
echo "$tool \$*" >> "$work/calls"
STUB
done
cat > "$work/build/bin/pelmora_tintara" <<STUB
#!/bin/sh
echo "program \$*" >> "$work/calls"
STUB
chmod +x "$work/bin/"* "$work/build/bin/pelmora_tintara"

failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}

# run SCRIPT ARGS...: the script's calls of the stand-ins, one per line, in $work/calls.
run() {
    rm -f "$work/calls"
    PATH="$work/bin:$PATH" BUILD_DIR="$work/build" JOBS=3 "$tools/$1" "${@:2}" > /dev/null ||
        fail "$1 ended with $?"
}

configure="cmake -S $top -B $work/build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo"
run run-program --one "two words"
expected="$configure
cmake --build $work/build -j 3 --target pelmora_tintara
program --one two words"
[[ $(cat "$work/calls") == "$expected" ]] || fail "run-program called: $(cat "$work/calls")"

run run-tests
expected="$configure
cmake --build $work/build -j 3
ctest --output-on-failure -j 3"
[[ $(cat "$work/calls") == "$expected" ]] || fail "run-tests called: $(cat "$work/calls")"

build=${1:-}
if [[ -n "$build" && -f "$build/build.ninja" ]]; then
    commands=$(ninja -C "$build" -t commands pelmora_tintara)
    for data in pmr_app_tintara/looks pmr_app_tintara/THIRD_PARTY_NOTICE.md pmr_dui/fonts; do
        grep -q -- "$build/bin/$data\b" <<< "$commands" ||
            fail "building pelmora_tintara does not copy $data beside it"
    done
    grep -q -- "-o bin/pelmora_tintara\b" <<< "$commands" || fail "no link of pelmora_tintara"
    if grep -E -- "-o bin/[a-z0-9_]*(_tests|bench)\b" <<< "$commands" > "$work/extra"; then
        fail "building pelmora_tintara also builds $(cut -c1-200 "$work/extra")"
    fi
fi

exit $((failures > 0))
