// Takes the place of kelvane-remove in the Windows build: it shares the
// reference front end's lock file and transaction helpers, which are written
// against POSIX calls, and runs on the POSIX host.
#include <cstdio>

int main() {
  fputs("kelvane-remove is not built for Windows; use the POSIX build of it.\n", stderr);
  return 2;
}
