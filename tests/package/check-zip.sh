#!/usr/bin/env bash
# Checks the Windows ZIP as a user meets it: what it lists, that each program
# imports only Windows' own DLLs or ones that come in the ZIP, and, under
# wine, the unpacked programs run. Run by CTest in the Windows build
# (package.zip, which first builds the ZIP with CPack into a scratch
# directory) and by scripts/package (on the ZIP it built).
#   check-zip.sh (--cpack CPackConfig.cmake | --zip FILE) --version V
#                --programs "P..." --source DIR --objdump OBJDUMP [--wine WINE]
# CMAKE and CPACK name the cmake and cpack to run (default: those on the PATH).
set -uo pipefail

cpack_config="" zip="" version="" programs="" source="" objdump="" wine=""
while [ $# -gt 0 ]; do
  case $1 in
    --cpack) cpack_config=$2 ;;
    --zip) zip=$2 ;;
    --version) version=$2 ;;
    --programs) programs=$2 ;;
    --source) source=$2 ;;
    --objdump) objdump=$2 ;;
    --wine) wine=$2 ;;
    *) echo "check-zip.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done
[ -n "$version" ] && [ -n "$programs" ] && [ -n "$source" ] && [ -x "$objdump" ] ||
  { echo "check-zip.sh: missing arguments (an objdump for PE files is needed)" >&2; exit 2; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-zip.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_eq() { [ "$2" == "$3" ] || fail "$1: got '$2', expected '$3'"; }

if [ -n "$cpack_config" ]; then
  if ! "${CPACK:-cpack}" --config "$cpack_config" -G ZIP -B "$scratch/cpack" >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log"
    echo "FAIL: cpack did not build the ZIP"
    exit 1
  fi
  zip=$(ls "$scratch"/cpack/*.zip 2>/dev/null | head -n 1)
fi
[ -f "$zip" ] || { echo "FAIL: no ZIP ${zip:-(cpack made none)}"; exit 1; }
zip=$(cd "$(dirname "$zip")" && pwd)/$(basename "$zip")
echo "ZIP: $zip"

top=$(basename "$zip" .zip)
[[ "$top" == "kelvane-$version-win64" || "$top" == "kelvane-$version-win32" ]] ||
  fail "file name $(basename "$zip"): expected kelvane-$version-win64.zip"

# --- what it lists ---
"${CMAKE:-cmake}" -E tar tf "$zip" >"$scratch/list" 2>"$scratch/list.err" || { cat "$scratch/list.err"; echo "FAIL: cannot list $zip"; exit 1; }
listed() { grep -qxF "$top/$1" "$scratch/list"; }
for program in $programs; do
  listed "bin/$program.exe" || fail "$top/bin/$program.exe is not in the ZIP"
done
# Text files under names that Windows opens.
texts="README.md copyright.txt changelog.txt bzip2-LICENSE.txt libsodium-LICENSE.txt mingw-w64-copyright.txt"
for file in $texts; do
  listed "share/doc/kelvane/$file" || fail "$top/share/doc/kelvane/$file is not in the ZIP"
done
for file in "$source"/docs/*; do
  listed "share/doc/kelvane/docs/$(basename "$file")" || fail "docs/$(basename "$file") is not in the ZIP"
  texts="$texts docs/$(basename "$file")"
done
# The sample in its Windows form: spec files, packages with .cmd scripts, the server.
for file in base.hive patch.hive sp2.hive product/kelvane-sample-server.exe package/base/scripts/post-install.cmd \
    package/patch/scripts/pre-install.cmd package/sp2/reports/report.cmd package/patch/web/index-7.1.1.html; do
  listed "share/kelvane/examples/$file" || fail "the sample's $file is not in the ZIP"
done
# Exactly the sample's files, signed: its lists, their signatures and the
# build's public key beside the spec files, and nothing else of the key.
expected=$({
  for spec in base patch sp2; do printf '%s\n' "$spec.hive" "$spec.hive.sha256" "$spec.hive.sha256.minisig"; done
  printf '%s\n' kelvane-sample.pub product/kelvane-sample-server.exe
  (cd "$source/examples" && find package -type f ! -name '*.sh')
  (cd "$source/examples/windows" && find package -type f)
} | sort)
sample=$(sed -n "s|^$top/share/kelvane/examples/||p" "$scratch/list" | grep -v -e '/$' -e '^$' | sort)
[ "$sample" == "$expected" ] ||
  fail "the sample's files in the ZIP: $(diff <(echo "$expected") <(echo "$sample") | grep '^[<>]' | tr '\n' ' ')"
grep -E '\.sh$|/systemctl$|\.cc$' "$scratch/list" | sed 's/^/FAIL: not for Windows, but in the ZIP: /'
grep -qE '\.sh$|/systemctl$|\.cc$' "$scratch/list" && failures=$((failures + 1))

# --- unpacked: imports, the version mark, and the programs under wine ---
(cd "$scratch" && "${CMAKE:-cmake}" -E tar xf "$zip") || { echo "FAIL: cannot unpack $zip"; exit 1; }
bin=$scratch/$top/bin
shipped=$(cd "$bin" && ls *.dll 2>/dev/null | tr 'A-Z' 'a-z')
for exe in "$bin"/*.exe; do
  for dll in $("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z'); do
    case $dll in
      kernel32.dll | msvcrt.dll | advapi32.dll | shell32.dll | version.dll | user32.dll | ws2_32.dll | \
        ole32.dll | shlwapi.dll | ntdll.dll | bcrypt.dll | ucrtbase.dll | api-ms-win-*.dll) ;;
      *) grep -qxF "$dll" <<<"$shipped" || fail "$(basename "$exe") needs $dll, which neither Windows nor the ZIP has" ;;
    esac
  done
done
grep -qaF "@(#)kelvane $version" "$bin/kelvane.exe" || fail "kelvane.exe does not carry the version mark of $version"
# Each exe says what it is: a version resource (type 16) and a manifest
# (type 24) in its resources (windows.programs reads them back).
for exe in "$bin"/*.exe "$scratch/$top/share/kelvane/examples/product/kelvane-sample-server.exe"; do
  types=$("$objdump" -p "$exe" | sed -n 's/^[0-9a-f]*   Entry: ID: \(0x[0-9a-f]*\),.*/\1/p' | tr '\n' ' ')
  [[ "$types" == *"0x000010 "* && "$types" == *"0x000018 "* ]] ||
    fail "$(basename "$exe") lacks its version resource or manifest (resource types: $types)"
done
# Every text line ends in CR LF, as Notepad shows it; the sample's spec files
# and package files keep the vendor's bytes.
for file in $texts; do
  path=$scratch/$top/share/doc/kelvane/$file
  [ -f "$path" ] || continue
  lines=$(wc -l <"$path")
  crlf=$(grep -c $'\r$' "$path")
  [ "$lines" -gt 0 ] && [ "$crlf" -eq "$lines" ] || fail "$file: $crlf of its $lines lines end in CR LF"
done
# cmd.exe reads a batch file by its CR LF line ends.
for script in "$scratch/$top"/share/kelvane/examples/package/*/*/*.cmd; do
  [ "$(grep -c $'\r$' "$script")" -eq "$(wc -l <"$script")" ] || fail "$(basename "$script"): not every line ends in CR LF"
done
for spec in base patch sp2; do
  cmp -s "$scratch/$top/share/kelvane/examples/$spec.hive" "$source/examples/windows/$spec.hive" ||
    fail "the sample's $spec.hive is not examples/windows/$spec.hive"
done

if [ -n "$wine" ] && [ -x "$wine" ]; then
  # Without a prefix of the caller's (scripts/test-windows gives one), a
  # scratch one, so that nothing is left in the home directory.
  if [ -z "${WINEPREFIX:-}" ]; then
    export WINEPREFIX=$scratch/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    trap 'wineserver -k >/dev/null 2>&1; rm -rf "$scratch"' EXIT
    "$wine" wineboot --init </dev/null >/dev/null 2>&1
  fi
  # run PROGRAM ARGS...: out and err without wine's carriage returns, and code.
  run() {
    (cd "$scratch" && "$wine" "$@" >"$scratch/out" 2>"$scratch/err" </dev/null)
    code=$?
    out=$(tr -d '\r' <"$scratch/out")
    err=$(tr -d '\r' <"$scratch/err")
  }
  for program in $programs; do
    [ "$program" = kelvane ] && continue
    run "$bin/$program.exe" --version
    expect_eq "$program.exe --version: exit code" "$code" 0
    expect_eq "$program.exe --version" "$(head -n 1 <<<"$out")" "$program $version"
    run "$bin/$program.exe" --help
    expect_eq "$program.exe --help: exit code" "$code" 0
    help=$out
    run "$bin/$program.exe" /?
    expect_eq "$program.exe /?: exit code" "$code" 0
    expect_eq "$program.exe /?" "$out" "$help"
  done
  run "$bin/kelvane.exe"
  expect_eq "kelvane.exe with no argument: exit code" "$code" 1
  [[ "$err" == *"Incorrect Usage. Syntax: "*"kelvane"*" <patchhive>"* ]] ||
    fail "kelvane.exe with no argument does not give its usage: $err"
  # The README's steps with the ZIP alone, in a wine prefix of their own.
  bash "$(dirname "$0")/windows-sample.sh" --top "$scratch/$top" --wine "$wine" --fresh-prefix ||
    fail "the README's Windows steps"
else
  echo "wine not given: the unpacked programs are not run"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) of $zip failed"
  exit 1
fi
echo "$zip: all checks passed"
