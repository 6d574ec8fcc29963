#!/bin/sh
# PreInstall script of the sample patch: keeps a copy of the configuration
# that the patch replaces. Arguments: component, installation directory (as
# kelvane writes it, with backslashes).
component=$1
dir=$(printf '%s' "$2" | tr '\\' /)
[ -f "$dir/conf/server.conf" ] || { echo "pre-install $component: no configuration in $dir"; exit 3; }
cp "$dir/conf/server.conf" "$dir/conf/server.conf.before-SP1" || exit 4
echo "pre-install $component: configuration saved as conf/server.conf.before-SP1"
