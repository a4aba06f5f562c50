/* Lock and unlock pairs on one mutex, as many as asked: "uncontended" on one thread, "contended"
   on two threads that share the mutex (half the pairs each). What the tracer's cost per event is
   measured on (bench/trace_cost_bench.py), with nothing else in the loop: it prints the pairs
   made and the time they took, from before the first to after the last, whatever ran before
   (a tracer's start) or runs after. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static long pairs_each;
static volatile long shared_count;

static void* lock_pairs(void* unused) {
  (void)unused;
  for (long i = 0; i < pairs_each; ++i) {
    pthread_mutex_lock(&lock);
    shared_count = shared_count + 1;
    pthread_mutex_unlock(&lock);
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 3 || (strcmp(argv[1], "uncontended") != 0 && strcmp(argv[1], "contended") != 0)) {
    fprintf(stderr, "usage: lock_pairs uncontended|contended PAIRS\n");
    return 2;
  }
  const long pairs = atol(argv[2]);
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  if (strcmp(argv[1], "uncontended") == 0) {
    pairs_each = pairs;
    lock_pairs(NULL);
  } else {
    pairs_each = pairs / 2;
    pthread_t a, b;
    pthread_create(&a, NULL, lock_pairs, NULL);
    pthread_create(&b, NULL, lock_pairs, NULL);
    pthread_join(a, NULL);
    pthread_join(b, NULL);
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  const long long ns =
      (long long)(end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
  printf("%ld pairs in %lld ns\n", shared_count, ns);
  return 0;
}
