#include <cstdio>

int main() {
  fprintf(stderr, "kelvane-archive: not built yet\n");
  return 1;
}
