/* N threads created one after another, each joined before the next starts, each taking one
   mutex once (bench/real_programs_bench.py: what a thread-per-task program costs under the
   tracer, in time and in memory). */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static long done;

static void* task(void* unused) {
  (void)unused;
  pthread_mutex_lock(&lock);
  ++done;
  pthread_mutex_unlock(&lock);
  return NULL;
}

int main(int argc, char** argv) {
  const long n = argc > 1 ? atol(argv[1]) : 3000;
  for (long i = 0; i < n; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, task, NULL) != 0) return 1;
    pthread_join(thread, NULL);
  }
  printf("%ld\n", done);
  return 0;
}
