// proc_record FILE CODE [ARG...]: appends one line to FILE, the current
// directory followed by each ARG after a tab, and ends with the exit code
// CODE. Tests read from it where a child ran and what it was given.
#ifdef _WIN32
#include <direct.h>
#define getcwd _getcwd
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  FILE* out = fopen(argv[1], "a");
  if (!out) return 101;
  char cwd[4096];
  fputs(getcwd(cwd, sizeof cwd) ? cwd : "?", out);
  for (int i = 3; i < argc; ++i) fprintf(out, "\t%s", argv[i]);
  fputc('\n', out);
  fclose(out);
  return atoi(argv[2]);
}
