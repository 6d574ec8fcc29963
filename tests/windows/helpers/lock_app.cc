// The product running as an application: it creates its lock event, and
// ends (the event with it) after it has been set a given number of times.
//   lock_app NAME [SIGNALS [READY_FILE]]
// READY_FILE is created once the event exists; the count of signals seen
// is written into it when the program ends.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  int signals_to_stop = argc > 2 ? atoi(argv[2]) : 3;
  const char* ready_file = argc > 3 ? argv[3] : nullptr;
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, argv[1]);  // auto-reset
  if (!event) return 101;
  if (ready_file) {
    FILE* file = fopen(ready_file, "w");
    if (file) fclose(file);
  }
  int seen = 0;
  // Bounded, so that a test that fails cannot leave it behind for long.
  while (seen < signals_to_stop) {
    DWORD wait = WaitForSingleObject(event, 120000);
    if (wait != WAIT_OBJECT_0) break;
    ++seen;
  }
  CloseHandle(event);
  if (ready_file) {
    FILE* file = fopen(ready_file, "w");
    if (file) {
      fprintf(file, "%d\n", seen);
      fclose(file);
    }
  }
  return seen == signals_to_stop ? 0 : 1;
}
