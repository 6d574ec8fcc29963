#!/bin/sh
# Sample tools, revision 3: shows the component revisions that the
# installation's manifest records, and whether the reports are enabled.
dir=$(dirname "$0")/..
echo "Kelvane Sample Server tools, revision 3"
awk '/^\.[^.]/ { component = substr($0, 2) }
     /^\.\.CurrentRevision=/ { split($0, kv, "="); print "  " component " revision " kv[2] }' "$dir/.manifest.hive"
[ -f "$dir/var/reports.enabled" ] && echo "  reports enabled"
exit 0
