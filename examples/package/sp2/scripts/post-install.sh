#!/bin/sh
# PostInstall script of the sample product: notes the installed revision.
# Arguments: component, revision, installation directory (as kelvane writes
# it, with backslashes).
component=$1
revision=$2
dir=$(printf '%s' "$3" | tr '\\' /)
[ -d "$dir" ] || { echo "post-install $component: no directory $dir"; exit 3; }
mkdir -p "$dir/var" || exit 4
echo "$component revision $revision installed $(date '+%Y-%m-%d %H:%M:%S')" >> "$dir/var/history.log"
echo "post-install $component: revision $revision noted in var/history.log"
