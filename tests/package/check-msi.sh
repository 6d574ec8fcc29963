#!/usr/bin/env bash
# Checks kelvane's MSI as a Windows administrator meets it, under wine in a
# prefix of its own: installed silently with msiexec /i /qn /l*v, its
# programs run from the system PATH, Apps and Features lists it with its
# version, the README's Windows steps work from the folder it installed
# (the sample installed as a service, patched and SP1 taken off), and
# msiexec /x /qn leaves no file, no registry key and no PATH entry of it.
# With --newer, a second package of a higher version replaces the first
# (one entry in Apps and Features, PATH unchanged) and is removed the same
# way. Run by CTest in the Windows build (package.msi) and by
# scripts/package.
#   check-msi.sh --msi FILE --version V --wine WINE [--newer FILE --newer-version V]
set -uo pipefail

msi="" version="" wine="" newer="" newer_version=""
while [ $# -gt 0 ]; do
  case $1 in
    --msi) msi=$2 ;;
    --version) version=$2 ;;
    --wine) wine=$2 ;;
    --newer) newer=$2 ;;
    --newer-version) newer_version=$2 ;;
    *) echo "check-msi.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done
[ -f "$msi" ] && [ -n "$version" ] && [ -x "$wine" ] && command -v msiinfo >/dev/null ||
  { echo "check-msi.sh: needs --msi FILE, --version V, --wine WINE and msiinfo (msitools)" >&2; exit 2; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-msi.XXXXXX")
export WINEPREFIX=$scratch/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap 'wineserver -k >/dev/null 2>&1; rm -rf "$scratch"' EXIT
"$wine" wineboot --init </dev/null >/dev/null 2>&1
wineserver -w
"$wine" wineboot </dev/null >/dev/null 2>&1

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_eq() { [ "$2" == "$3" ] || fail "$1: got '$2', expected '$3'"; }
win() {
  (cd "$scratch" && "$wine" "$@" >"$scratch/out" 2>"$scratch/err" </dev/null)
  code=$?
  out=$(tr -d '\r' <"$scratch/out")
}
# reg_value KEY NAME: the data of a registry value, or nothing.
reg_value() {
  "$wine" reg query "$1" /v "$2" 2>/dev/null </dev/null | tr -d '\r' |
    awk -v name="$2" 'tolower($1) == tolower(name) { sub(/^ *[^ ]+ +[^ ]+ +/, ""); print }'
}
environment='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
uninstall='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
installed="$WINEPREFIX/drive_c/Program Files/kelvane"
product_code() { msiinfo export "$1" Property | tr -d '\r' | awk -F '\t' '$1 == "ProductCode" { print $2 }'; }
# Every file of drive C: and every registry key, as they stand.
snapshot() {
  wineserver -w
  (cd "$WINEPREFIX/drive_c" && find . -path ./windows/temp -prune -o -path ./users -prune -o -print | sort)
  grep -h '^\[' "$WINEPREFIX/system.reg" | sed 's/\] [0-9]*$/]/' | sort
}

# install FILE VERSION: msiexec /i, silently, with its verbose log.
install() {
  local log=$scratch/install-$2.log
  win msiexec /i "Z:${1//\//\\}" /qn /l*v "Z:${log//\//\\}"
  expect_eq "msiexec /i $(basename "$1"): exit code" "$code" 0
  # (Without its NULs, a log in UTF-16 reads as one in the code page.)
  tr -d '\0\r' <"$log" >"$log.txt"
  grep -q 'Installation success or error status: 0\|INSTALL\. Return value 1\.' "$log.txt" ||
    fail "the log of msiexec /i $(basename "$1") does not say it succeeded"
  local key="$uninstall\\$(product_code "$1")"
  expect_eq "Apps and Features: DisplayName" "$(reg_value "$key" DisplayName)" kelvane
  expect_eq "Apps and Features: DisplayVersion" "$(reg_value "$key" DisplayVersion)" "$2"
  expect_eq "Apps and Features: Publisher" "$(reg_value "$key" Publisher)" "the kelvane developers"
  expect_eq "Apps and Features: InstallLocation" "$(reg_value "$key" InstallLocation)" 'C:\Program Files\kelvane\'
  [[ "$(reg_value "$key" UninstallString)" == *"/X{"* || "$(reg_value "$key" UninstallString)" == *"/I{"* ]] ||
    [[ "$(reg_value "$key" ModifyPath)" == *"{"* ]] || fail "Apps and Features: no uninstall command"
}
# remove FILE: msiexec /x, silently.
remove() {
  win msiexec /x "Z:${1//\//\\}" /qn
  expect_eq "msiexec /x $(basename "$1"): exit code" "$code" 0
}
# The system PATH with empty entries dropped: wine's installer leaves the
# separator where it takes an entry off (";;" after an upgrade, a ";" at the
# end after the removal).
system_path() { reg_value "$environment" PATH | sed -e 's/;;*/;/g' -e 's/;$//'; }
expect_path_back() {
  local now
  now=$(system_path)
  [ "$now" == "$path_before" ] || fail "$1: the system PATH is '$now', was '$path_before'"
}

path_before=$(system_path)
[ -n "$path_before" ] || fail "the prefix has no system PATH"
snapshot >"$scratch/before.txt"

echo "== msiexec /i $(basename "$msi") =="
install "$msi" "$version"
for program in kelvane kelvane-frontend kelvane-query kelvane-archive kelvane-remove; do
  [ -f "$installed/bin/$program.exe" ] || fail "$program.exe is not in C:\\Program Files\\kelvane\\bin"
done
expect_eq "the system PATH" "$(system_path)" "$path_before;C:\\Program Files\\kelvane\\bin"
# A new prompt finds the programs on the PATH.
win cmd /c kelvane-frontend --version
expect_eq "kelvane-frontend --version from the PATH: exit code" "$code" 0
expect_eq "kelvane-frontend --version from the PATH" "$out" \
  "kelvane-frontend $version"$'\n'"kelvane-version $version (C:\\Program Files\\kelvane\\bin\\kelvane.exe)"
win cmd /c kelvane-query /?
expect_eq "kelvane-query /? from the PATH: exit code" "$code" 0

echo "== the README's Windows steps in C:\\Program Files\\kelvane =="
bash "$(dirname "$0")/windows-sample.sh" --top "$installed" --wine "$wine" || fail "the README's Windows steps"
# The sample goes as its README leaves it to go: service, registry key, folder.
"$wine" sc stop KelvaneSample </dev/null >/dev/null 2>&1
for _ in $(seq 1 50); do
  "$wine" sc query KelvaneSample </dev/null 2>/dev/null | grep -q STOPPED && break
  sleep 0.2
done
"$wine" sc delete KelvaneSample </dev/null >/dev/null 2>&1
"$wine" reg delete 'HKLM\SOFTWARE\Kelvane Sample' /f </dev/null >/dev/null 2>&1
wineserver -w
rm -rf "$WINEPREFIX/drive_c/Program Files/Example Server"

if [ -n "$newer" ]; then
  echo "== msiexec /i $(basename "$newer"): the newer package replaces the older =="
  install "$newer" "$newer_version"
  [ -z "$(reg_value "$uninstall\\$(product_code "$msi")" DisplayName)" ] ||
    fail "Apps and Features still lists $version beside $newer_version"
  expect_eq "the system PATH after the upgrade" "$(system_path)" \
    "$path_before;C:\\Program Files\\kelvane\\bin"
  win cmd /c kelvane-query --version
  expect_eq "kelvane-query --version after the upgrade: exit code" "$code" 0
  msi=$newer
fi

echo "== msiexec /x $(basename "$msi") =="
remove "$msi"
[ -e "$installed" ] && fail "C:\\Program Files\\kelvane is still there: $(cd "$installed" && find . | head -n 5)"
expect_path_back "after msiexec /x"
[ -z "$(reg_value 'HKLM\Software\kelvane' InstallDir)" ] || fail "HKLM\\Software\\kelvane is still there"
# Nothing else of it either: the same files and registry keys as before,
# but for what the sample's runs wrote (the machine's catalog, kept as data
# of kelvane's) and what Windows keeps of any installation.
snapshot >"$scratch/after.txt"
diff "$scratch/before.txt" "$scratch/after.txt" | grep '^[<>]' >"$scratch/changed.txt"
# Windows Installer keeps its cache folder and the parent keys of its
# records once it has installed anything; of the product, no subkey stays.
installer_keys='\[Software\\\\(Classes\\\\Installer\\\\(Features|Products|UpgradeCodes)|Microsoft\\\\Windows\\\\CurrentVersion\\\\Installer\\\\(UpgradeCodes|UserData\\\\S-1-5-18\\\\(Components|Products)))\]'
grep -vxE "> (\./windows/Installer|$installer_keys)" "$scratch/changed.txt" |
  grep -vE '^> \./windows/system32/orvpatches' >"$scratch/left.txt"
sed 's/^/FAIL: left behind: /' "$scratch/left.txt"
[ -s "$scratch/left.txt" ] && failures=$((failures + 1))

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) of $(basename "$msi") failed"
  exit 1
fi
echo "$(basename "$msi"): all checks passed"
