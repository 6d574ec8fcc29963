// proc_exit [CODE | abort]: ends with the exit code CODE (0 when none is
// given), or is ended by SIGABRT.
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "abort") == 0) abort();
  return argc > 1 ? atoi(argv[1]) : 0;
}
