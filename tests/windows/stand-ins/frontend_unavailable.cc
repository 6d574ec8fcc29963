// Takes the place of kelvane-frontend in the Windows build: the reference
// front end is written against POSIX calls and runs on the POSIX host.
#include <cstdio>

int main() {
  fputs("kelvane-frontend is not built for Windows; use the POSIX build of it.\n", stderr);
  return 2;
}
