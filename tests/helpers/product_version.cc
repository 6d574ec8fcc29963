// Stands in for a product's version command: prints 7.1.0.3 and then every
// argument it was given, each in brackets, on one line.
#include <cstdio>

int main(int argc, char** argv) {
  printf("7.1.0.3");
  for (int i = 1; i < argc; ++i) printf(" [%s]", argv[i]);
  printf("\n");
  return 0;
}
