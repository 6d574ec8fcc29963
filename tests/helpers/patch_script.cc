// A component script for the patch engine's tests: appends
// "NAME in DIRECTORY" to LOGFILE and exits with CODE.
// Usage: patch_script LOGFILE NAME CODE
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 4) return 100;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return 101;
  FILE* log = fopen(argv[1], "a");
  if (!log) return 102;
  fprintf(log, "%s in %s\n", argv[2], cwd);
  fclose(log);
  return atoi(argv[3]);
}
