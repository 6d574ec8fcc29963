#!/usr/bin/env bash
# The README's "On Windows" steps, run as they stand under wine with what a
# package of kelvane puts on the machine and nothing else: the unpacked ZIP,
# or the folder the MSI installed. The sample product is set up with
# Windows' own tools (copy, reg, sc) as a service, its base and SP1 checked,
# planned and installed, looked at, SP1 taken off again and then the base,
# which leaves the product as it was set up. The command
# blocks are taken from the README in that folder (between
# "<!-- windows-sample: NAME -->" and "<!-- /windows-sample -->"), each line
# run by cmd.exe in that folder, stopping at the first that fails. Run by
# check-zip.sh (--fresh-prefix: in a wine prefix of its own) and by
# check-msi.sh (in the prefix the MSI was installed into).
#   windows-sample.sh --top DIR --wine WINE [--fresh-prefix]
set -uo pipefail

top="" wine="" fresh=""
while [ $# -gt 0 ]; do
  case $1 in
    --top) top=$2; shift ;;
    --wine) wine=$2; shift ;;
    --fresh-prefix) fresh=1 ;;
    *) echo "windows-sample.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
[ -d "$top" ] && [ -x "$wine" ] || { echo "windows-sample.sh: needs --top DIR and --wine WINE" >&2; exit 2; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-sample.XXXXXX")
if [ -n "$fresh" ]; then
  export WINEPREFIX=$scratch/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  trap 'wineserver -k >/dev/null 2>&1; rm -rf "$scratch"' EXIT
  # A new prefix's service manager settles in its second session.
  "$wine" wineboot --init </dev/null >/dev/null 2>&1
  wineserver -w
  "$wine" wineboot </dev/null >/dev/null 2>&1
else
  [ -n "${WINEPREFIX:-}" ] || { echo "windows-sample.sh: WINEPREFIX is not set" >&2; exit 2; }
  trap 'rm -rf "$scratch"' EXIT
fi

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
here=$(cd "$(dirname "$0")" && pwd)
readme=$top/share/doc/kelvane/README.md
product="$WINEPREFIX/drive_c/Program Files/Example Server"
examples=$top/share/kelvane/examples
# The folder as Windows names it: on drive C: of the prefix, or Z: (the host's root).
drive_c=$(cd "$WINEPREFIX/drive_c" && pwd)
top=$(cd "$top" && pwd)
if [[ "$top" == "$drive_c"/* ]]; then
  win_top="C:${top#"$drive_c"}"
else
  win_top="Z:$top"
fi
win_top=${win_top//\//\\}

# block NAME: the README's lines of that block, without their indentation.
block() {
  tr -d '\r' <"$readme" | awk -v name="$1" '
    $0 == "<!-- windows-sample: " name " -->" { inside = 1; next }
    $0 == "<!-- /windows-sample -->" { inside = 0 }
    inside { sub(/^    /, ""); print }'
}
# run NAME...: a batch file of the named blocks, in the ZIP's folder, after
# the first block's settings (the same prompt, as the README has it); each
# line announced and run through call (so that a .cmd returns, as it does at
# a prompt), and the first that fails ends it with exit code 1.
run() {
  local batch=$scratch/steps.cmd number=0
  {
    printf '@echo off\r\ncd /d "%s"\r\n' "$win_top"
    block product | grep '^set ' | sed 's/$/\r/'
    for name in "$@"; do
      while IFS= read -r line; do
        number=$((number + 1))
        [[ "$line" == set\ * && "$name" == product ]] && continue
        printf 'echo ==== %s step %d\r\ncall %s\r\nif errorlevel 1 (echo ==== FAILED: %s step %d & exit /b 1)\r\n' \
          "$name" "$number" "$line" "$name" "$number"
      done < <(block "$name")
    done
    printf 'exit /b 0\r\n'
  } >"$batch"
  (cd "$scratch" && "$wine" cmd /c "Z:${batch//\//\\}" </dev/null >"$scratch/out" 2>&1)
  code=$?
  out=$(tr -d '\r' <"$scratch/out")
  for name in "$@"; do
    [ -n "$(block "$name")" ] || fail "the README has no block windows-sample: $name"
  done
}
service_state() { "$wine" sc query KelvaneSample 2>/dev/null | tr -d '\r' | sed -n 's/.*STATE *: *[0-9]* *//p'; }

# The product's files and their bytes; aside what taking a patch off leaves
# as the README says: the logs, and what the sample's scripts wrote (their
# notes in var\, the configuration SP1's PreInstall script kept).
tree() { (cd "$product" && find . -path ./logs -prune -o -path ./var -prune -o -path ./conf/server.conf.before-SP1 \
  -prune -o -type f -print0 | sort -z | xargs -0 -r md5sum) 2>/dev/null; }

run product
[ "$code" -eq 0 ] || { echo "$out"; fail "setting up the sample product: exit code $code"; }
[ "$(service_state)" = RUNNING ] || fail "the sample's service does not run after sc start"
tree >"$scratch/shipped.txt"
grep -q 'bin/kelvane-sample-server.exe$' "$scratch/shipped.txt" || fail "the product holds no server"

# Signed as it was built: beside each spec file its list and signature, the
# build's public key, and no secret key of any kind.
for spec in base patch sp2; do
  for file in "$spec.hive.sha256" "$spec.hive.sha256.minisig"; do
    [ -f "$examples/$file" ] || fail "the sample's $file is missing"
  done
done
[ -f "$examples/kelvane-sample.pub" ] || fail "the sample's public key kelvane-sample.pub is missing"
secrets=$(cd "$top" && find . -name '*.key' -o -name '*.sec')
[ -z "$secrets" ] || fail "a secret key is shipped: $secrets"

run patch
echo "$out"
[ "$code" -eq 0 ] || fail "installing the base and SP1: exit code $code"
# Checked against the sample's key, so without a word on what is not signed.
grep -q 'kelvane-frontend: warning' <<<"$out" && fail "a run warned: $(grep 'kelvane-frontend: warning' <<<"$out")"
verified=$(tr -d '\r' <"$product/logs/install.log" 2>/dev/null |
  grep -c '^[0-9: .-]*frontend: signature .*\\base\.hive\.sha256\.minisig verified with the trusted key [0-9A-F]\{16\} .*\\kelvane-sample\.pub)')
[ "$verified" -eq 1 ] || fail "the base's run did not log its signature verified with the sample's key ($verified)"
grep -q 'patch\.hive\.sha256\.minisig verified with the trusted key' "$product/logs/install.log" ||
  fail "SP1's run did not log its signature verified"
same() { cmp -s "$product/$1" "$examples/package/$2" || fail "$1 is not $2 of the package"; }
same conf/server.conf patch/conf/server.conf
same web/index.html patch/web/index-7.1.1.html
same web/help.html patch/web/help.html
same tools/status.cmd patch/tools/status.cmd
grep -q '^pre-install core: configuration saved as conf\\server.conf.before-SP1$' <<<"$out" ||
  fail "SP1's PreInstall script did not say it ran"
history=$(tr -d '\r' <"$product/var/history.log" 2>/dev/null | cut -d ' ' -f 1-3)
# PostInstall scripts run last component first.
[ "$history" == $'core revision 1\nweb revision 2\ncore revision 2' ] ||
  fail "var\\history.log, written by the PostInstall scripts: '$history'"
grep -q 'Kelvane Sample Server tools, revision 2' <<<"$out" || fail "tools\\status.cmd did not run"
grep -q '^  web revision 2$' <<<"$out" || fail "tools\\status.cmd did not show web revision 2"
grep -q 'running as a service' <<<"$out" || fail "the runs did not find the service running"
[ "$(service_state)" = RUNNING ] || fail "the service does not run again after SP1"

# What win_kelvane_facts makes of this host: the action plugin as Ansible
# runs it, each win_command it asks for run here under wine
# (tests/fleet/win_facts_wine.py), on the product's folder; then with one
# file changed and one gone, again when they are back as installed, and
# with the record of the installed files moved aside.
facts() {
  facts_out=$(/usr/bin/python3 "$here/../fleet/win_facts_wine.py" "$wine" "$win_top\\bin" "$@" 2>&1)
  facts_code=$?
}
expect_facts() {
  [ "$facts_code" -eq 0 ] && [ "$(grep -v '^ran ' <<<"$facts_out")" == "$1" ] ||
    fail "win_kelvane_facts $2 (exit $facts_code): $facts_out"
}
installed_facts='product Kelvane Sample Server in C:\Program Files\Example Server: Base, SP1; drift 0'
facts 'C:\Program Files\Example Server'
if [ "$facts_code" -eq 77 ]; then
  echo "win_kelvane_facts not run: $facts_out"
else
  expect_facts "$installed_facts" "on the folder after SP1"
  grep -qxF 'ran (exit 0): '"$win_top"'\bin\kelvane-query.exe --json verify C:\Program Files\Example Server' \
    <<<"$facts_out" || fail "win_kelvane_facts did not verify the folder as the host spells it: $facts_out"
  cp "$product/web/index.html" "$scratch/index.html" && cp "$product/web/help.html" "$scratch/help.html"
  echo changed >>"$product/web/index.html" && rm "$product/web/help.html"
  facts 'C:\Program Files\Example Server'
  expect_facts "${installed_facts% 0} 2"$'\ndrifted missing web\\help.html (web, SP1)\ndrifted S.5 web\\index.html (web, SP1)' \
    "with web\\index.html changed and web\\help.html gone"
  grep -qxF 'ran (exit 6): '"$win_top"'\bin\kelvane-query.exe --json verify C:\Program Files\Example Server' \
    <<<"$facts_out" || fail "kelvane-query.exe verify did not end with 6 on the drift: $facts_out"
  cp "$scratch/index.html" "$product/web/index.html" && cp "$scratch/help.html" "$product/web/help.html"
  facts 'C:\Program Files\Example Server'
  expect_facts "$installed_facts" "with the files back as installed"
  # As an installation made before files were recorded: no record, no count.
  mv "$product/.manifest.files" "$scratch/record"
  facts 'C:\Program Files\Example Server'
  expect_facts "${installed_facts% 0} None" "without the record of the installed files"
  grep -qxF 'ran (exit 5): '"$win_top"'\bin\kelvane-query.exe --json verify C:\Program Files\Example Server' \
    <<<"$facts_out" || fail "kelvane-query.exe verify did not end with 5 without a record: $facts_out"
  mv "$scratch/record" "$product/.manifest.files"
fi

run remove
echo "$out"
[ "$code" -eq 0 ] || fail "taking SP1 off: exit code $code"
same conf/server.conf base/conf/server.conf
same web/index.html base/web/index-7.1.html
same tools/status.cmd base/tools/status.cmd
[ -e "$product/web/help.html" ] && fail "web\\help.html, which SP1 brought, is still there"
grep -q '"name": "Base"' <<<"$out" || fail "kelvane-query --json does not show Base after the removal"
grep -q '"name": "SP1"' <<<"$out" && fail "kelvane-query --json still shows SP1 after the removal"
[ "$(service_state)" = RUNNING ] || fail "the service does not run again after the removal"

run base
echo "$out"
[ "$code" -eq 0 ] || fail "taking the base off: exit code $code"
tree >"$scratch/left.txt"
diff "$scratch/shipped.txt" "$scratch/left.txt" >/dev/null ||
  fail "the product is not as it was set up: $(diff "$scratch/shipped.txt" "$scratch/left.txt" | grep '^[<>]' | tr '\n' ' ')"
[ "$(service_state)" = RUNNING ] || fail "the service does not run again after the base was taken off"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) of the README's Windows steps failed"
  exit 1
fi
echo "the README's Windows steps work in $win_top"
