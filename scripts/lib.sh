# Shared by scripts/test and scripts/demo: installs what a fresh Debian machine lacks and builds.
set -euo pipefail
KELVANE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

kelvane_need_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

kelvane_base_packages() {
  kelvane_need_packages build-essential cmake libbz2-dev bzip2 libgtest-dev libbenchmark-dev
}

# kelvane_build DIR [cmake options...]
kelvane_build() {
  local dir=$1; shift
  cmake -S "$KELVANE_ROOT" -B "$KELVANE_ROOT/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$KELVANE_ROOT/$dir" -j "$(nproc)"
}

# clang with the libFuzzer and sanitizer runtimes, for scripts/fuzz.
kelvane_fuzz_packages() {
  kelvane_need_packages clang
  local probe='int LLVMFuzzerTestOneInput(const char* d, unsigned long n) { return 0; }'
  if ! echo "$probe" | clang -x c -fsanitize=fuzzer,address,undefined - -o /dev/null 2>/dev/null; then
    local major
    major=$(clang --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n 1)
    kelvane_need_packages "libclang-rt-$major-dev"
  fi
}
