#!/bin/sh
# Sample tools, revision 1: shows the component revisions that the
# installation's manifest records.
dir=$(dirname "$0")/..
echo "Kelvane Sample Server tools, revision 1"
awk '/^\.[^.]/ { component = substr($0, 2) }
     /^\.\.CurrentRevision=/ { split($0, kv, "="); print "  " component " revision " kv[2] }' "$dir/.manifest.hive"
