#!/usr/bin/env bash
# The Python helpers that the libraries compile in pass Debian's pyflakes: every name they use is
# defined there, the names their host puts in declared among them. Prints what pyflakes finds and
# fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
mapfile -d '' files < <(git ls-files -z 'pmr_0/*.py' 'pmr_dui/*.py' 'pmr_app_tintara/*.py')
if [[ ${#files[@]} -eq 0 ]]; then
    echo "no Python helpers found"
    exit 1
fi
pyflakes3 "${files[@]}"
