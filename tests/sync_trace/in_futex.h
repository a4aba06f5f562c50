/* For the small programs the sync_trace tests trace: whether a thread of this process is inside
   a futex call (blocked on a lock, a condition, a barrier or a join), as the kernel shows it in
   /proc, so that an order between threads is made by waiting for it, never by sleeping. */
#ifndef PTHREAD_KIT_TESTS_SYNC_TRACE_IN_FUTEX_H
#define PTHREAD_KIT_TESTS_SYNC_TRACE_IN_FUTEX_H

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static inline int in_futex(int tid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/syscall", tid);
  const int fd = open(path, O_RDONLY);
  if (fd < 0) return 0;
  char text[32] = {0};
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  return n > 0 && strncmp(text, "202 ", 4) == 0; /* SYS_futex on x86-64 */
}

#endif
