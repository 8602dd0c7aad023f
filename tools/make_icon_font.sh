#!/usr/bin/env bash
# Remakes the icon font files in pmr_dui/fonts/ (they are committed; the build does not run this):
# the Material Design Icons TrueType file, its licence, and the table of glyph names with their
# code points ("<name> <hex>" per line, in the order of the package's scss map).
# Needs npm with access to its registry; the full Apache-2.0 text comes from Debian's base-files.
set -euo pipefail
version=7.4.47
here=$(cd "$(dirname "$0")/.." && pwd)
fonts="$here/pmr_dui/fonts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$work" && npm pack --silent "@mdi/font@$version" >/dev/null && tar xzf ./*.tgz)
package="$work/package"
found=$(sed -n 's/^\$mdi-version: *"\([^"]*\)".*/\1/p' "$package/scss/_variables.scss")
if [[ "$found" != "$version" ]]; then
    echo "the package holds version '$found', not $version" >&2
    exit 1
fi

cp "$package/fonts/materialdesignicons-webfont.ttf" "$fonts/materialdesignicons-webfont.ttf"
# The package's licence names Apache-2.0 for the fonts without its text, which goes along.
{
    cat "$package/LICENSE"
    echo
    cat /usr/share/common-licenses/Apache-2.0
} >"$fonts/materialdesignicons-webfont_LICENSE.txt"
# Entries of the $mdi-icons map look like:   "ab-testing": F01C9,
sed -n 's/^  "\([a-z0-9-]*\)": \([0-9A-F]*\),\{0,1\}$/\1 \2/p' "$package/scss/_variables.scss" \
    >"$work/names.txt"
entries=$(grep -c '^  "' "$package/scss/_variables.scss")
if [[ $(wc -l <"$work/names.txt") -ne $entries ]]; then
    echo "some entries of the scss map were not understood" >&2
    exit 1
fi
cp "$work/names.txt" "$fonts/materialdesignicons-webfont_names.txt"
