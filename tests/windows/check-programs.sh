#!/usr/bin/env bash
# The Windows programs as they say what they are: each built exe's version
# resource, read by the project's own PE reader (file_version built for the
# host) and by Windows' version.dll under wine (file_version.exe), both
# equal to what the build gave it; its application manifest, in the PE
# resources as objdump -p lists them; and kelvane's programs' help under
# wine (/? and -h as --help, whose usage line is the host build's) and usage
# errors, the same message and exit code as the host build's. Run by CTest
# in the Windows build (windows.programs).
#   check-programs.sh --wine WINE --objdump OBJDUMP --host-build DIR --reader EXE
#                     -- EXE PRODUCT VERSION [EXE PRODUCT VERSION...]
set -uo pipefail

wine="" objdump="" host_build="" reader=""
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  case $1 in
    --wine) wine=$2 ;;
    --objdump) objdump=$2 ;;
    --host-build) host_build=$2 ;;
    --reader) reader=$2 ;;
    *) echo "check-programs.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done
shift
[ -x "$wine" ] && [ -x "$objdump" ] && [ -x "$host_build/helpers/file_version" ] && [ -f "$reader" ] ||
  { echo "check-programs.sh: needs wine, objdump, the host build's helpers/file_version and file_version.exe" >&2; exit 2; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-programs.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_eq() { [ "$2" == "$3" ] || fail "$1: got '$2', expected '$3'"; }

# win PROGRAM ARGS...: its output and errors without wine's carriage returns, and its code.
win() {
  (cd "$scratch" && "$wine" "$@" >"$scratch/out" 2>"$scratch/err" </dev/null)
  code=$?
  out=$(tr -d '\r' <"$scratch/out")
  err=$(tr -d '\r' <"$scratch/err")
}
host() {
  (cd "$scratch" && "$@" >"$scratch/out" 2>"$scratch/err" </dev/null)
  code=$?
  out=$(cat "$scratch/out")
  err=$(cat "$scratch/err")
}

while [ $# -ge 3 ]; do
  exe=$1 product=$2 version=$3
  shift 3
  name=$(basename "$exe" .exe)
  echo "== $name.exe =="
  [ -f "$exe" ] || { fail "$exe was not built"; continue; }

  # --- the version resource, by both readers ---
  fixed=$version
  while [ "$(tr -cd . <<<"$fixed" | wc -c)" -lt 3 ]; do fixed=$fixed.0; done
  host "$host_build/helpers/file_version" "$exe"
  expect_eq "$name.exe: the PE reader's exit code" "$code" 0
  by_reader=$out
  win "$reader" "$exe"
  expect_eq "$name.exe: version.dll's exit code ($err)" "$code" 0
  by_windows=$out
  expect_eq "$name.exe: what version.dll reads" "$by_windows" "$by_reader"
  value() { sed -n "s/^$1=//p" <<<"$by_reader"; }
  expect_eq "$name.exe: Fixed" "$(value Fixed)" "$fixed"
  expect_eq "$name.exe: FileVersion" "$(value FileVersion)" "$version"
  expect_eq "$name.exe: ProductVersion" "$(value ProductVersion)" "$version"
  expect_eq "$name.exe: ProductName" "$(value ProductName)" "$product"
  expect_eq "$name.exe: OriginalFilename" "$(value OriginalFilename)" "$name.exe"
  expect_eq "$name.exe: InternalName" "$(value InternalName)" "$name"
  [ -n "$(value FileDescription)" ] || fail "$name.exe: no FileDescription"
  [ -n "$(value CompanyName)" ] || fail "$name.exe: no CompanyName"

  # --- the manifest: a resource of type 24 (RT_MANIFEST), id 1 ---
  "$objdump" -p "$exe" >"$scratch/objdump" 2>&1
  # The type table's entries stand three blanks in, a type's names five.
  if ! awk '/^[0-9a-f]+   Entry: ID: / { type = $4 }
            /^[0-9a-f]+     Entry: ID: / && type == "0x000018," && $4 == "0x000001," { found = 1 }
            END { exit !found }' "$scratch/objdump"; then
    fail "$name.exe: objdump -p lists no manifest resource"
    sed -n '/Resource Directory/,$p' "$scratch/objdump" | head -n 40
  fi
  for text in 'level="asInvoker"' '<ws2:longPathAware>true</ws2:longPathAware>' \
      'supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"'; do
    grep -qaF "$text" "$exe" || fail "$name.exe: its manifest lacks $text"
  done

  # --- help and usage errors: as the host build's ---
  [ "$product" = kelvane ] && [ -x "$host_build/$name" ] || continue
  if [ "$name" = kelvane ]; then
    # kelvane has no help: its one argument is the spec file, /? too.
    win "$exe" /?
    expect_eq "kelvane.exe /?: exit code" "$code" 2
    [[ "$err" == "Error loading hive /?"* ]] || fail "kelvane.exe /? is not read as its spec file: $err"
  else
    # The help names the platform's own places here and there (where trusted
    # keys are kept); its usage line is the host build's.
    host "$host_build/$name" --help
    host_usage=$(head -n 1 <<<"$out")
    win "$exe" --help
    expect_eq "$name.exe --help: exit code" "$code" 0
    expect_eq "$name.exe --help: the usage line" "$(head -n 1 <<<"$out")" "$host_usage"
    help=$out
    for spelling in /? -h; do
      win "$exe" "$spelling"
      expect_eq "$name.exe $spelling: exit code" "$code" 0
      expect_eq "$name.exe $spelling: the help" "$out" "$help"
    done
  fi
  # kelvane's usage error is no argument (its one argument is a file name);
  # the tools' is an option they do not know.
  if [ "$name" = kelvane ]; then args=(); else args=(--no-such-option); fi
  host "$host_build/$name" "${args[@]}"
  host_code=$code host_err=$err
  win "$exe" "${args[@]}"
  expect_eq "$name.exe ${args[*]:-(no argument)}: exit code" "$code" "$host_code"
  if [ "$name" = kelvane ]; then
    [[ "$err" == "Incorrect Usage. Syntax: "*"<patchhive>" ]] || fail "kelvane.exe with no argument: $err"
  else
    expect_eq "$name.exe ${args[*]}: the message" "$err" "$host_err"
  fi
done

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
