#!/bin/sh
# Sample reports, added by SP2. "enable DIR" is the component's PostInstall
# script and "disable DIR" its PreUninstall script, which runs while this
# file is still there (DIR as kelvane writes it, with backslashes).
dir=$(printf '%s' "$2" | tr '\\' /)
case $1 in
enable)
  mkdir -p "$dir/var" || exit 4
  echo "reports enabled by SP2" > "$dir/var/reports.enabled" || exit 4
  echo "reports: enabled (var/reports.enabled)";;
disable)
  rm -f "$dir/var/reports.enabled" || exit 4
  echo "reports: disabled (var/reports.enabled removed)";;
*)
  echo "usage: report.sh enable|disable DIR"
  exit 2;;
esac
