/* Small programs of known bug depth for the controlled scheduler, one per argument, and three
   correct ones. Each that has a bug either hangs or exits 1 when the bug shows; nothing here
   sleeps or loops on a plain flag, so every interleaving is the scheduler's to choose. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static pthread_mutex_t a = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t b = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t ready_cond = PTHREAD_COND_INITIALIZER;
static int ready;
static int value;
static int counter;

static void start_and_join(int n, void* (*routine)(void*)) {
  pthread_t threads[8];
  for (long i = 0; i < n; ++i) pthread_create(&threads[i], NULL, routine, (void*)i);
  for (int i = 0; i < n; ++i) pthread_join(threads[i], NULL);
}

/* Two locks in opposite orders: a deadlock needs one preemption between the two locks. */
static void* ab(void* arg) {
  (void)arg;
  pthread_mutex_lock(&a);
  pthread_mutex_lock(&b);
  counter++;
  pthread_mutex_unlock(&b);
  pthread_mutex_unlock(&a);
  return NULL;
}
static void* ba(void* arg) {
  (void)arg;
  pthread_mutex_lock(&b);
  pthread_mutex_lock(&a);
  counter++;
  pthread_mutex_unlock(&a);
  pthread_mutex_unlock(&b);
  return NULL;
}

/* A waiter that waits without a predicate: a signal made before it waits is lost. */
static void* blind_waiter(void* arg) {
  (void)arg;
  pthread_mutex_lock(&a);
  pthread_cond_wait(&ready_cond, &a);
  pthread_mutex_unlock(&a);
  return NULL;
}
static void* signaller(void* arg) {
  (void)arg;
  pthread_mutex_lock(&a);
  ready = 1;
  pthread_cond_signal(&ready_cond);
  pthread_mutex_unlock(&a);
  return NULL;
}

/* `if` in place of `while`: a spurious wake-up lets the consumer read too early. */
static void* if_consumer(void* arg) {
  (void)arg;
  pthread_mutex_lock(&a);
  if (!ready) pthread_cond_wait(&ready_cond, &a);
  const int seen = value;
  pthread_mutex_unlock(&a);
  if (seen != 42) {
    fprintf(stderr, "consumer read %d\n", seen);
    exit(1);
  }
  return NULL;
}
static void* producer(void* arg) {
  (void)arg;
  pthread_mutex_lock(&a);
  value = 42;
  ready = 1;
  pthread_cond_signal(&ready_cond);
  pthread_mutex_unlock(&a);
  return NULL;
}

/* A barrier for three that signals where it must broadcast: one waiter stays behind. */
static int arrived;
static void* barrier_user(void* arg) {
  (void)arg;
  pthread_mutex_lock(&a);
  if (++arrived == 3) {
    pthread_cond_signal(&ready_cond);
  } else {
    while (arrived < 3) pthread_cond_wait(&ready_cond, &a);
  }
  pthread_mutex_unlock(&a);
  return NULL;
}

/* Read and write in two critical sections: an update is lost when another comes between. */
static void* split_increment(void* arg) {
  (void)arg;
  pthread_mutex_lock(&a);
  const int seen = counter;
  pthread_mutex_unlock(&a);
  pthread_mutex_lock(&a);
  counter = seen + 1;
  pthread_mutex_unlock(&a);
  return NULL;
}

/* Three philosophers, each taking the left fork, then the right. */
static pthread_mutex_t forks[3] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                                   PTHREAD_MUTEX_INITIALIZER};
static void* philosopher(void* arg) {
  const long i = (long)arg;
  pthread_mutex_lock(&forks[i]);
  pthread_mutex_lock(&forks[(i + 1) % 3]);
  counter++;
  pthread_mutex_unlock(&forks[(i + 1) % 3]);
  pthread_mutex_unlock(&forks[i]);
  return NULL;
}

/* Correct: increments under one lock, and a hand-over that tests with while. */
static void* locked_increment(void* arg) {
  (void)arg;
  pthread_mutex_lock(&a);
  counter++;
  pthread_mutex_unlock(&a);
  return NULL;
}
static void* while_consumer(void* arg) {
  (void)arg;
  pthread_mutex_lock(&a);
  while (!ready) pthread_cond_wait(&ready_cond, &a);
  const int seen = value;
  pthread_mutex_unlock(&a);
  if (seen != 42) exit(1);
  return NULL;
}

/* What it does depends on the clock: its calls differ from run to run. */
static void* clock_reader(void* arg) {
  (void)arg;
  for (int i = 0; i < 20; ++i) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if ((now.tv_nsec / 1000) % 2 == 0) {
      pthread_mutex_lock(&a);
      pthread_mutex_unlock(&a);
    } else {
      pthread_cond_signal(&ready_cond);
    }
  }
  return NULL;
}

/* Three rounds of two uses of a platform barrier of three; exactly one arrival of each first use
   is the serial one, and what each wrote before it is seen by all after it. Correct: every schedule
   passes. */
static pthread_barrier_t platform;
static int serial_arrivals;
static int written[3];
static void* platform_user(void* arg) {
  const long me = (long)arg;
  for (int use = 0; use < 3; ++use) {
    written[me] = use + 1;
    if (pthread_barrier_wait(&platform) == PTHREAD_BARRIER_SERIAL_THREAD) {
      pthread_mutex_lock(&a);
      serial_arrivals++;
      pthread_mutex_unlock(&a);
    }
    for (int other = 0; other < 3; ++other) {
      if (written[other] < use + 1) {
        fprintf(stderr, "use %d: thread %d had not written\n", use, other);
        exit(1);
      }
    }
    pthread_barrier_wait(&platform);
  }
  return NULL;
}

int main(int argc, char** argv) {
  const char* shape = argc > 1 ? argv[1] : "";
  pthread_t t[3];
  if (strcmp(shape, "abba") == 0) {
    pthread_create(&t[0], NULL, ab, NULL);
    pthread_create(&t[1], NULL, ba, NULL);
    pthread_join(t[0], NULL);
    pthread_join(t[1], NULL);
  } else if (strcmp(shape, "lost_signal") == 0) {
    pthread_create(&t[0], NULL, blind_waiter, NULL);
    pthread_create(&t[1], NULL, signaller, NULL);
    pthread_join(t[0], NULL);
    pthread_join(t[1], NULL);
  } else if (strcmp(shape, "if_for_while") == 0 || strcmp(shape, "while") == 0) {
    pthread_create(&t[0], NULL, shape[0] == 'i' ? if_consumer : while_consumer, NULL);
    pthread_create(&t[1], NULL, producer, NULL);
    pthread_join(t[0], NULL);
    pthread_join(t[1], NULL);
  } else if (strcmp(shape, "barrier_signal") == 0) {
    start_and_join(3, barrier_user);
  } else if (strcmp(shape, "atomicity") == 0) {
    start_and_join(2, split_increment);
    if (counter != 2) {
      fprintf(stderr, "counter %d\n", counter);
      return 1;
    }
  } else if (strcmp(shape, "philosophers") == 0) {
    start_and_join(3, philosopher);
  } else if (strcmp(shape, "locked") == 0) {
    start_and_join(2, locked_increment);
  } else if (strcmp(shape, "platform_barrier") == 0) {
    pthread_barrier_init(&platform, NULL, 3);
    start_and_join(3, platform_user);
    if (serial_arrivals != 3) {
      fprintf(stderr, "%d serial arrivals in 3 uses\n", serial_arrivals);
      return 1;
    }
    counter = serial_arrivals;
  } else if (strcmp(shape, "clock") == 0) {
    start_and_join(2, clock_reader);
  } else {
    fprintf(stderr, "usage: sched_bugs SHAPE\n");
    return 2;
  }
  printf("counter %d\n", counter);
  return 0;
}
