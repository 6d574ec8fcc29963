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
  # help2man makes the man pages; dpkg-dev has dpkg-shlibdeps, which the Debian package's test needs.
  # libsodium checks the signed digest lists; minisign signs the demo's patches and checks that
  # minisign itself accepts what the tests sign.
  kelvane_need_packages build-essential cmake libbz2-dev bzip2 libgtest-dev libbenchmark-dev help2man dpkg-dev \
    libsodium-dev minisign
}

# The fleet test (tests/fleet) runs Debian's ansible-playbook over SSH to a
# sshd that it starts itself on a free port, with keys of its own; the
# modules' check runs ansible-test's validate-modules, which needs voluptuous.
# The fleet's page is read back in headless Chromium through its driver.
kelvane_fleet_packages() {
  kelvane_need_packages ansible-core openssh-server python3-voluptuous chromium chromium-driver python3-selenium
}

# kelvane_build DIR [cmake options...]
kelvane_build() {
  local dir=$1; shift
  cmake -S "$KELVANE_ROOT" -B "$KELVANE_ROOT/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$KELVANE_ROOT/$dir" -j "$(nproc)"
}

# `apt-get source` (the Windows build fetches Debian's bzip2 and libsodium sources with it)
# needs deb-src lines in the apt sources: added beside the deb lines when the
# bzip2 source package cannot be found.
kelvane_source_packages() {
  apt-get source --print-uris -qq bzip2 >/dev/null 2>&1 && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  local list=/etc/apt/sources.list.d/kelvane-deb-src.sources
  echo "Adding deb-src lines for the bzip2 source package: $list"
  local f
  {
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -e "$f" ] && [ "$f" != "$list" ] || continue
      sed 's/^Types:.*/Types: deb-src/' "$f"
      echo
    done
  } | $sudo tee "$list" >/dev/null
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    grep -E '^deb ' "$f" | sed 's/^deb /deb-src /' | $sudo tee -a /etc/apt/sources.list.d/kelvane-deb-src.list >/dev/null
  done
  $sudo apt-get update -qq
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
