/* A learner's race_sim that writes with stdio, as race_sim does, and then does not finish:
   after the first lines of a race and `units` turtle lines (argv[2], default 7), "stalls"
   waits for a signal that never comes, and "crashes" dies by SIGSEGV. On race_check's pipe
   its stdout is fully buffered unless race_check makes it line-buffered: what it printed is
   then kept. Nothing here sleeps: the stall is a pause(). */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  const char* shape = argc > 1 ? argv[1] : "";
  const int units = argc > 2 ? atoi(argv[2]) : 7;
  printf("+--------- Race Begins --------+\n");
  for (int i = 0; i < units; ++i) puts("turtle waiting for loop ");
  if (strcmp(shape, "crashes") == 0) raise(SIGSEGV);
  if (strcmp(shape, "stalls") == 0) {
    for (;;) pause();
  }
  fprintf(stderr, "usage: stdio_learner stalls|crashes [UNITS]\n");
  return 2;
}
