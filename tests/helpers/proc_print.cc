// proc_print [--flood] [TEXT...]: writes each TEXT as a line to standard
// output; with --flood, then a megabyte more, more than any pipe holds.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  int first = 1;
  bool flood = argc > 1 && strcmp(argv[1], "--flood") == 0;
  if (flood) first = 2;
  for (int i = first; i < argc; ++i) printf("%s\n", argv[i]);
  if (flood) {
    static char block[1024];
    memset(block, 'x', sizeof block - 1);
    for (int i = 0; i < 1024; ++i)
      if (puts(block) < 0) return 2;
  }
  return fflush(stdout) == 0 ? 0 : 2;
}
