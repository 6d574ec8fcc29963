#include <cstdio>

int main() {
  fprintf(stderr, "kelvane-frontend: not built yet\n");
  return 1;
}
