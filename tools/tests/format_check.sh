#!/usr/bin/env bash
# Every C++ file of the checkout is formatted as .clang-format says: prints each file that is not
# and fails. `clang-format-14 -i <file>` formats one.
set -euo pipefail
cd "$(dirname "$0")/../.."
status=0
while IFS= read -r -d '' file; do
    if ! clang-format-14 --dry-run --Werror "$file" > /dev/null 2>&1; then
        echo "not formatted: $file (clang-format-14 -i $file)"
        status=1
    fi
done < <(git ls-files -z '*.cpp' '*.h')
exit $status
