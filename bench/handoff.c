/* One hand-off between two threads, ROUNDS times: "futex" passes a token through a futex word
   (the floor: what one wake and one wait cost), "cond" through a mutex and a condition
   variable (what a program under the controlled scheduler makes a scheduling point of). */
#include <linux/futex.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static long rounds = 100000;
static atomic_int token;  /* whose turn: 0 or 1 */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t turn_changed = PTHREAD_COND_INITIALIZER;
static int turn;

static void futex_wait(atomic_int* word, int value) {
  syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, value, NULL, NULL, 0);
}
static void futex_wake(atomic_int* word) {
  syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, NULL, NULL, 0);
}

static void* futex_player(void* arg) {
  const int me = (int)(long)arg;
  for (long i = 0; i < rounds; ++i) {
    int seen;
    while ((seen = atomic_load(&token)) != me) futex_wait(&token, seen);
    atomic_store(&token, 1 - me);
    futex_wake(&token);
  }
  return NULL;
}

static void* cond_player(void* arg) {
  const int me = (int)(long)arg;
  for (long i = 0; i < rounds; ++i) {
    pthread_mutex_lock(&lock);
    while (turn != me) pthread_cond_wait(&turn_changed, &lock);
    turn = 1 - me;
    pthread_cond_signal(&turn_changed);
    pthread_mutex_unlock(&lock);
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: handoff futex|cond [ROUNDS]\n");
    return 2;
  }
  if (argc > 2) rounds = atol(argv[2]);
  void* (*player)(void*) = strcmp(argv[1], "futex") == 0 ? futex_player : cond_player;
  pthread_t a, b;
  pthread_create(&a, NULL, player, (void*)0L);
  pthread_create(&b, NULL, player, (void*)1L);
  pthread_join(a, NULL);
  pthread_join(b, NULL);
  printf("%ld rounds\n", rounds);
  return 0;
}
