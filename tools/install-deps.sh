#!/usr/bin/env bash
# Installs the Debian packages listed in tools/deps.txt that are not installed yet, with sudo
# when not run as root. Prints one line per step; everything apt-get prints goes to
# install-deps.log in the build folder, whose last lines are shown only when a step fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(grep -v '^\s*#' "$here/deps.txt" | grep -v '^\s*$')
missing=()
for pkg in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
if [[ $(id -u) -ne 0 ]]; then
    sudo=(sudo)
    # Any password question comes now, before the output goes to the log.
    sudo -v
fi
build_dir=${BUILD_DIR:-$here/../build}
mkdir -p "$build_dir"
log=$(cd "$build_dir" && pwd)/install-deps.log
: > "$log"

# step TITLE COMMAND...: prints the title, runs the command with its output in the log, and on
# failure shows the log's last lines and stops.
step() {
    local title=$1
    shift
    echo "$title"
    if ! "$@" >> "$log" 2>&1; then
        echo "Failed: ${title% ...}. The last lines of $log:" >&2
        tail -n 25 "$log" >&2
        exit 1
    fi
}

step "Updating the package lists ..." "${sudo[@]}" apt-get update
step "Installing ${#missing[@]} packages ..." "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y --no-install-recommends "${missing[@]}"
