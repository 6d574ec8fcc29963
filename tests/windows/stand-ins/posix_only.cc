// Takes the place of a POSIX-only test helper in the Windows build.
#include <cstdio>

int main() {
  fputs("this test helper uses POSIX calls and is not made for Windows\n", stderr);
  return 2;
}
