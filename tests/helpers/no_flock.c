/* Preloaded into a program, makes every flock() succeed at once without
 * locking anything: the catalog's lock (and any other lock file) no longer
 * keeps two runs apart. The race test shows with it what the lock is for. */
#include <sys/file.h>

int flock(int fd, int operation) {
  (void)fd;
  (void)operation;
  return 0;
}
