#!/usr/bin/env bash
# Checks the Debian package as a user meets it: its control fields, then the
# package unpacked into a scratch root and every installed program run from
# there. Run by CTest (package.deb, which first builds the package with CPack
# into a scratch directory) and by scripts/package (on the package it built).
#   check-deb.sh (--cpack CPackConfig.cmake | --deb FILE) --version V
#                --programs "P..." --man-pages "P..." --source DIR
# CMAKE and CPACK name the cmake and cpack to run (default: those on the PATH).
set -uo pipefail

cpack_config="" deb="" version="" programs="" man_pages="" source=""
while [ $# -gt 0 ]; do
  case $1 in
    --cpack) cpack_config=$2 ;;
    --deb) deb=$2 ;;
    --version) version=$2 ;;
    --programs) programs=$2 ;;
    --man-pages) man_pages=$2 ;;
    --source) source=$2 ;;
    *) echo "check-deb.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done
[ -n "$version" ] && [ -n "$programs" ] && [ -n "$source" ] || { echo "check-deb.sh: missing arguments" >&2; exit 2; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-deb.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# expect_eq WHAT ACTUAL EXPECTED
expect_eq() { [ "$2" == "$3" ] || fail "$1: got '$2', expected '$3'"; }

if [ -n "$cpack_config" ]; then
  if ! "${CPACK:-cpack}" --config "$cpack_config" -G DEB -B "$scratch/cpack" >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log"
    echo "FAIL: cpack did not build the package"
    exit 1
  fi
  deb=$(ls "$scratch"/cpack/*.deb 2>/dev/null | head -n 1)
fi
[ -f "$deb" ] || { echo "FAIL: no package ${deb:-(cpack made none)}"; exit 1; }
deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")
echo "Package: $deb"

# --- control fields ---
arch=$(dpkg --print-architecture)
expect_eq "file name" "$(basename "$deb")" "kelvane_${version}_${arch}.deb"
field() { dpkg-deb --field "$deb" "$1"; }
expect_eq "Package" "$(field Package)" "kelvane"
expect_eq "Version" "$(field Version)" "$version"
expect_eq "Architecture" "$(field Architecture)" "$arch"
expect_eq "Section" "$(field Section)" "admin"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer is not 'Name <address>': $(field Maintainer)"
# shlibdeps found what the programs link: the C library, libbz2, libsodium, libstdc++.
depends=$(field Depends)
for library in libc6 libbz2-1.0 libsodium23 libstdc++6; do
  [[ ", $depends," == *", $library "* || ", $depends," == *", $library,"* ]] || fail "Depends lacks $library: $depends"
done
description=$(field Description)
[ "$(wc -l <<<"$description")" -ge 3 ] || fail "Description has no long part: $description"

# Every file belongs to root and lies below /usr.
while read -r _ owner _ _ _ path _; do
  expect_eq "owner of $path" "$owner" "root/root"
  [[ "$path" == ./usr/* || "$path" == ./ || "$path" == ./usr/ ]] || fail "$path lies outside /usr"
done < <(dpkg-deb --contents "$deb")

# --- installed into a scratch root ---
root=$scratch/root
dpkg-deb -x "$deb" "$root" || { echo "FAIL: dpkg-deb -x"; exit 1; }
bin=$root/usr/bin
# The post-install step makes the catalog's directory (dpkg's DPKG_ROOT for a root elsewhere).
dpkg-deb -e "$deb" "$scratch/control" || fail "dpkg-deb -e"
if [ -x "$scratch/control/postinst" ]; then
  DPKG_ROOT=$root "$scratch/control/postinst" configure || fail "postinst configure ended with $?"
  [ -d "$root/var/lib/kelvane" ] || fail "the post-install state has no /var/lib/kelvane"
  expect_eq "mode of /var/lib/kelvane" "$(stat -c %a "$root/var/lib/kelvane" 2>/dev/null)" "755"
  DPKG_ROOT=$root "$scratch/control/postinst" configure || fail "postinst configure, a second time, ended with $?"
else
  fail "the package has no postinst that makes /var/lib/kelvane"
fi
# Nothing from a build directory: the programs find one another beside themselves.
export PATH=/usr/bin:/bin

# run NAME ARGS...: sets out, err and code.
run() {
  "$@" >"$scratch/out" 2>"$scratch/err" </dev/null
  code=$?
  out=$(cat "$scratch/out")
  err=$(cat "$scratch/err")
}

for program in $programs; do
  [ -x "$bin/$program" ] || { fail "$bin/$program is not an installed program"; continue; }
  if [ "$program" = kelvane ]; then
    # One argument, the spec file: no options of its own.
    run "$bin/kelvane"
    expect_eq "kelvane with no argument: exit code" "$code" 1
    expect_eq "kelvane with no argument: standard error" "$err" "Incorrect Usage. Syntax: $bin/kelvane <patchhive>"
    expect_eq "kelvane with no argument: standard output" "$out" ""
    run "$bin/kelvane" --version
    expect_eq "kelvane --version (a spec file's name): exit code" "$code" 2
    expect_eq "kelvane --version: standard error" "$err" "Error loading hive --version
Cannot open --version: No such file or directory"
    continue
  fi
  run "$bin/$program" --version
  expect_eq "$program --version: exit code" "$code" 0
  expect_eq "$program --version: first line" "$(head -n 1 <<<"$out")" "$program $version"
  run "$bin/$program" --help
  expect_eq "$program --help: exit code" "$code" 0
  [[ "$out" == "Usage: $program "* ]] || fail "$program --help does not begin with its usage: $(head -n 1 <<<"$out")"
  grep -q -- '--version' <<<"$out" || fail "$program --help does not name --version"
done

# The front end names the kelvane beside it, and that kelvane's version.
if [[ " $programs " == *" kelvane-frontend "* ]]; then
  run "$bin/kelvane-frontend" --version
  expect_eq "kelvane-frontend --version: the kelvane it would run" "$(sed -n 2p <<<"$out")" \
    "kelvane-version $version ($bin/kelvane)"
fi

# --- whole runs from the package ---
# The installed front end, kelvane and sample install the sample's base and
# its patch SP1, with backups, into a scratch product made of the package's
# own sample server, whose version kelvane checks; the installed
# kelvane-archive then verifies and extracts a backup that the patch made.
examples=$root/usr/share/kelvane/examples
product=$scratch/product
server=$root/usr/lib/kelvane/kelvane-sample-server
mkdir -p "$product/bin" "$product/conf" "$scratch/system"
[ -x "$server" ] || fail "the package has no built sample server at /usr/lib/kelvane/kelvane-sample-server"
run "$server" --version
expect_eq "the packaged sample server's version" "$out" "7.1.0.3"
cp "$server" "$product/bin/kelvane-sample-server"
printf '# as shipped\nport=7100\n' >"$product/conf/server.conf"
export KELVANE_REGISTRY=$scratch/registry.hive KELVANE_SYSTEM_DIR=$scratch/system KELVANE_SYSTEMCTL=/bin/false
# The sample comes signed by the key of the build that made the package:
# minisign itself accepts its signatures, and the front end checks them
# against its public key before each run.
for spec in base patch sp2; do
  run minisign -V -p "$examples/kelvane-sample.pub" -m "$examples/$spec.hive.sha256"
  expect_eq "minisign -V of the sample's $spec.hive.sha256: exit code" "$code" 0
  run sh -c "cd '$examples/package/$spec' && sha256sum -c --quiet ../../$spec.hive.sha256"
  expect_eq "sha256sum -c of the sample's $spec.hive.sha256: exit code" "$code" 0
done
install_sample() {  # install_sample NAME SPEC PACKAGE
  run "$bin/kelvane-frontend" --package "$examples/package/$3" --set SILENT=yes \
    --set BACKUP=yes --set INSTALLDIR="$product" --trusted-key "$examples/kelvane-sample.pub" "$examples/$2"
  grep -q "warning" <<<"$err" && fail "the signed sample's $1 was installed with a warning: $err"
  expect_eq "installing the sample's $1 with the installed programs: exit code" "$code" 0
  [ "$code" -eq 0 ] || echo "$out"$'\n'"$err" | tail -n 20
}
if [ -x "$bin/kelvane-frontend" ] && [ -x "$bin/kelvane" ]; then
  install_sample base base.hive base
  cmp -s "$product/web/index.html" "$source/examples/package/base/web/index-7.1.html" ||
    fail "the base did not install web/index.html from the installed sample"
  install_sample patch patch.hive patch
  cmp -s "$product/web/index.html" "$source/examples/package/patch/web/index-7.1.1.html" ||
    fail "the patch did not install web/index.html from the installed sample"
  # The sample's scripts ran from the installed package (execute bits kept):
  # each PostInstall of the two spec files noted itself.
  post_installs=$(cat "$source/examples/base.hive" "$source/examples/patch.hive" | grep -c '^\.*PostInstall$')
  expect_eq "the sample's post-install runs noted" "$(grep -c . "$product/var/history.log" 2>/dev/null)" "$post_installs"
  [ -f "$product/.manifest.hive" ] || fail "no manifest after the runs"
fi
if [[ " $programs " == *" kelvane-archive "* ]]; then
  run "$bin/kelvane-archive" verify "$product/.backups/web-1.bak"
  expect_eq "kelvane-archive verify of the patch's backup: exit code" "$code" 0
  run "$bin/kelvane-archive" extract "$product/.backups/web-1.bak" "$scratch/web-1"
  expect_eq "kelvane-archive extract of the patch's backup: exit code" "$code" 0
  cmp -s "$scratch/web-1/web/index.html" "$source/examples/package/base/web/index-7.1.html" ||
    fail "the backup of web revision 1 does not give back the base's web/index.html"
fi

# The installed kelvane-fleet-report makes the page of what the installed
# kelvane-query tells of that product, as a site without Ansible does.
if [[ " $programs " == *" kelvane-fleet-report "* ]]; then
  [[ ", $depends," == *", python3,"* || ", $depends," == *", python3 "* ]] ||
    fail "Depends lacks python3, which kelvane-fleet-report runs on: $depends"
  mkdir -p "$scratch/fleet"
  "$bin/kelvane-query" --json "$product" >"$scratch/fleet/app01.json" 2>"$scratch/err"
  "$bin/kelvane-query" --json verify "$product" >"$scratch/fleet/app01.verify.json" 2>"$scratch/err"
  run "$bin/kelvane-fleet-report" -o "$scratch/fleet.html" "$scratch/fleet"
  expect_eq "kelvane-fleet-report of the installed product: exit code" "$code" 0
  grep -qF '<tr data-host="app01" data-product="Kelvane Sample Server" data-state="ok" data-states="ok">' \
    "$scratch/fleet.html" 2>/dev/null || fail "the fleet's page has no row of app01's Kelvane Sample Server, ok"
  grep -qF '<td class="patches">Base, SP1</td>' "$scratch/fleet.html" 2>/dev/null ||
    fail "the fleet's page does not list app01's patches Base, SP1"
fi

# --- man pages ---
for program in $man_pages; do
  page=$root/usr/share/man/man1/$program.1.gz
  [ -f "$page" ] || { fail "no man page $page"; continue; }
  gzip -t "$page" 2>/dev/null || { fail "$page is not gzip data"; continue; }
  text=$(gzip -dc "$page" | sed 's/\\-/-/g')  # roff's \- is a plain hyphen here
  title=$(grep -m 1 '^\.TH ' <<<"$text" | tr -d '"')
  [[ "${title,,}" == ".th $program 1 "* ]] || fail "$page: its title is not that of $program(1): $title"
  [[ "$title" == *" $version "* ]] || fail "$page: its title does not carry version $version: $title"
  grep -qx -- "$program - .*" <<<"$text" || fail "$page: its NAME line does not name $program"
done
for program in $programs; do
  [[ " $man_pages " == *" $program "* ]] ||
    fail "$program has no man page in the list of those made (was help2man there when the build was configured?)"
done

# --- documentation and the sample ---
doc=$root/usr/share/doc/kelvane
for file in README.md copyright changelog.gz; do
  [ -s "$doc/$file" ] || fail "no $doc/$file"
done
# The newest changelog entry is this version's.
expect_eq "the changelog's newest entry" "$(gzip -dc "$doc/changelog.gz" 2>/dev/null | head -n 1 | cut -d ' ' -f 1-2)" \
  "kelvane ($version)"
cmp -s "$source/README.md" "$doc/README.md" || fail "$doc/README.md differs from the source's"
for file in "$source"/docs/*; do
  cmp -s "$file" "$doc/docs/$(basename "$file")" || fail "$doc/docs/$(basename "$file") is missing or differs"
done
# (The Windows form of the sample is the ZIP's.)
(cd "$source/examples" && find . -type f -not -path './windows/*' -not -name '*_win32.cc') | while read -r file; do
  cmp -s "$source/examples/$file" "$examples/$file" || echo "$file"
done >"$scratch/examples-differ"
[ -s "$scratch/examples-differ" ] && fail "examples missing or different: $(tr '\n' ' ' <"$scratch/examples-differ")"
for script in "$examples"/package/*/scripts/*.sh; do
  [ -x "$script" ] || fail "$script lost its execute bits"
done

# --- the Ansible collection ---
# Where ansible-core finds the system's collections; ansible-doc, when it is
# installed, reads its modules from there.
collections=$root/usr/share/ansible/collections
collection=$collections/ansible_collections/kelvane/patching
(cd "$source/integrations/ansible/ansible_collections/kelvane/patching" &&
  find . -type f ! -path './tests/*' ! -path '*/__pycache__/*') | while read -r file; do
  cmp -s "$source/integrations/ansible/ansible_collections/kelvane/patching/$file" "$collection/$file" || echo "$file"
done >"$scratch/collection-differs"
[ -s "$scratch/collection-differs" ] &&
  fail "collection files missing or different: $(tr '\n' ' ' <"$scratch/collection-differs")"
[ -e "$collection/tests" ] && fail "the collection's unit tests are in the package"
if command -v ansible-doc >/dev/null; then
  run env ANSIBLE_HOME="$scratch/ansible" ANSIBLE_CONFIG="$scratch/no-ansible.cfg" \
    ANSIBLE_COLLECTIONS_PATH="$collections" ANSIBLE_COLLECTIONS_SCAN_SYS_PATH=False \
    ansible-doc kelvane.patching.kelvane_patch
  expect_eq "ansible-doc of the installed kelvane_patch: exit code" "$code" 0
  grep -q "^> KELVANE.PATCHING.KELVANE_PATCH .*($collection/plugins/modules/kelvane_patch.py)" <<<"$out" ||
    fail "ansible-doc did not read kelvane_patch from $collection: $(head -n 1 <<<"$out$err")"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) of $deb failed"
  exit 1
fi
echo "$deb: all checks passed"
