#!/usr/bin/env bash
# Remakes the brand font files in pmr_dui/fonts/ (they are committed; the build does not run this).
# Needs the Debian packages fonts-inter-variable and woff2, and npm with access to its registry.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
fonts="$here/pmr_dui/fonts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Text font: Debian's Inter variable file, unchanged.
cp /usr/share/fonts/truetype/inter-vf/Inter.var.ttf "$fonts/inter_variable.ttf"

# Monospaced font: the variable Latin subset, published only as woff2, unpacked to TrueType.
(cd "$work" && npm pack --silent @fontsource-variable/jetbrains-mono >/dev/null && tar xzf ./*.tgz)
cp "$work/package/files/jetbrains-mono-latin-wght-normal.woff2" "$work/jbm.woff2"
woff2_decompress "$work/jbm.woff2"
cp "$work/jbm.ttf" "$fonts/jetbrains_mono_variable.ttf"
cp "$work/package/LICENSE" "$fonts/jetbrains_mono_variable_OFL.txt"
{
    echo "Copyright 2016-2022 The Inter Project Authors (https://github.com/rsms/inter)"
    echo
    sed -n '3,$p' "$work/package/LICENSE"
} >"$fonts/inter_variable_OFL.txt"
