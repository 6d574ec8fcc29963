#!/usr/bin/env bash
# The collection's modules as Ansible's own tools read them: ansible-doc of
# every module, and ansible-test's validate-modules check. ansible-test runs
# its sanity tests in a virtual environment that it fills from the network
# (pip's bootstrap script, then the test's pinned requirements from PyPI),
# which this machine cannot reach; so its validate-modules code is run here
# as ansible-test would run it, with the Python of ansible-core and Debian's
# python3-voluptuous, and its findings are held against the collection's
# tests/sanity/ignore-2.14.txt as ansible-test holds them.
#   validate-modules.sh PYTHON COLLECTION_DIR
# Exit 77 (skipped): ansible-doc, ansible-test or voluptuous is missing.
set -uo pipefail
# Ansible refuses a standard input that is not blocking, and the test runner's
# is shared with every test running beside this one (any of them may set it
# so): a description of our own.
exec </dev/null
python=$1
collection=$(cd "$2" && pwd)
command -v ansible-doc >/dev/null || { echo "skipped: no ansible-doc"; exit 77; }
validate=$("$python" -c 'import ansible_test, os; print(os.path.join(os.path.dirname(ansible_test.__file__),
  "_util/controller/sanity/validate-modules/validate.py"))' 2>/dev/null)
[ -f "$validate" ] || { echo "skipped: ansible-test is not installed"; exit 77; }
"$python" -c 'import voluptuous' 2>/dev/null || { echo "skipped: voluptuous (python3-voluptuous) is missing"; exit 77; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-validate.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# A copy, so that nothing is written into the source.
mkdir -p "$scratch/ansible_collections/kelvane"
cp -r "$collection" "$scratch/ansible_collections/kelvane/patching"
cd "$scratch/ansible_collections/kelvane/patching" || exit 1
export ANSIBLE_COLLECTIONS_PATH=$scratch ANSIBLE_COLLECTIONS_SCAN_SYS_PATH=False PYTHONDONTWRITEBYTECODE=1
version=$(sed -n 's/^version: *//p' galaxy.yml)
failures=0

modules=$(ls plugins/modules/*.py | grep -v __init__)
for module in $modules; do
  name=$(basename "$module" .py)
  if ! ansible-doc "kelvane.patching.$name" >"$scratch/doc.txt" 2>&1; then
    echo "FAIL: ansible-doc kelvane.patching.$name:"
    cat "$scratch/doc.txt"
    failures=$((failures + 1))
  fi
done

# Each finding is "PATH:LINE:COLUMN: CODE MESSAGE" (the code after E or W).
"$python" "$validate" --format plain --arg-spec --collection ansible_collections/kelvane/patching \
  --collection-version "$version" --plugin-type module $modules >"$scratch/found.txt" 2>&1
sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: E\([a-z0-9-]*\) .*/\1 validate-modules:\2/p' "$scratch/found.txt" | sort -u \
  >"$scratch/errors.txt"
grep -v '^#' tests/sanity/ignore-2.14.txt | sort -u >"$scratch/ignored.txt"
comm -23 "$scratch/errors.txt" "$scratch/ignored.txt" >"$scratch/left.txt"
if [ -s "$scratch/left.txt" ]; then
  echo "FAIL: validate-modules:"
  grep -F -f <(cut -d ' ' -f 1 "$scratch/left.txt") "$scratch/found.txt"
  failures=$((failures + 1))
fi
# An ignore entry that nothing needs any more goes, as ansible-test says.
unneeded=$(comm -13 "$scratch/errors.txt" "$scratch/ignored.txt")
[ -z "$unneeded" ] || { echo "FAIL: ignore-2.14.txt lists what is no longer found: $unneeded"; failures=$((failures + 1)); }
# A run that found nothing at all would be a check that cannot fail.
grep -q 'missing-gplv3-license' "$scratch/found.txt" || { echo "FAIL: validate-modules did not run:"; cat "$scratch/found.txt"; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] || exit 1
echo "ansible-doc and validate-modules accept $(echo $modules | wc -w) modules"
