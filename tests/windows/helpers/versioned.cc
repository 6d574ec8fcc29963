// The product's executable as the version check sees it: it carries a
// version resource (versioned.rc) and prints its version when asked.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && !strcmp(argv[1], "-v")) printf("7.1.0.3\n");
  return 0;
}
