// Small programs, one per argument, each with one known synchronisation shape, for the tracer's
// tests. An order between threads is never made by sleeping: a thread that must be blocked
// before another acts is waited for until the kernel shows it inside a futex call.
//
//   handoff           main holds the_lock; Taker blocks on it; main unlocks
//   signal_one        Consumer waits on queue.not_empty; main signals it
//   broadcast_three   three Waiter threads wait on a heap condition; main broadcasts
//   signal_no_waiter  main signals lonely, which no one waits on
//   timed_out         main waits on lonely with a deadline 1 ms away
//   barrier_four      main and three Runner threads meet at start_line (a platform barrier)
//   join              main joins Sleeper, which returns once main is blocked in the join
//   many_threads N    N threads one after another, each taking the_lock once
//   once              main runs init_once's initialisation, which ends once OnceWaiter is
//                     blocked in its own pthread_once of it
//   spin              main and Spinner each take counter_spin 1000 times, then main tries it
//                     once more
//   c11               C11 threads: main holds c11_lock while C11Worker (thrd_create) waits for
//                     it, then C11Worker waits on c11_ready until main signals; it returns 7,
//                     which main's thrd_join gets
//   timed_join        main tries to join Lingerer (busy), joins it with a deadline 1 ms away
//                     (timed out), then lets it end and joins it
//   fork_exec PROGRAM main forks; the child locks the_lock and execs PROGRAM after_exec
//   exit_mid          main holds the_lock, Taker blocks on it, main calls _exit(3)
//   kill_mid          likewise, but main is killed by SIGKILL
//   crash             Crasher takes and releases the_lock, then writes through a null pointer
//   named             main names itself boss (prctl), a thread names itself worker
//                     (pthread_setname_np on itself), main names two more helper (each ends only
//                     once named: the name of a thread that has ended cannot be set); each
//                     takes the_lock once
//   names             globals of several shapes, each locked once: the namer's table
//   short_names       C globals named m, c, b and rm, used once each, and a thread routine f
//   bank              two accounts on the heap, each with its lock; Teller#1 moves money from
//                     alice to bob, then Teller#2 from bob to alice (one after the other)
//   shared_cond       a child process waits on a process-shared condition; the parent
//                     signals it once the child is blocked
//   shared_barrier    the parent and a child process meet three times at a process-shared
//                     barrier of two
//   sem_handoff       SemTaker waits on items (value 0); main posts it
//   rwlock_handoff    main holds table_lock for reading; RwWriter waits to write; main unlocks
//   named_sem NAME    main makes the named semaphore NAME (sem_open); NamedTaker waits on it;
//                     main posts it, then closes and unlinks it
//   hidden_wait       HiddenWaiter waits 30 ms in a direct futex call (the system call
//                     instruction itself, which no preload sees) that nobody wakes; main joins
//                     it
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <threads.h>
#include <time.h>
#include <unistd.h>

#include "in_futex.h"

pthread_mutex_t the_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t lonely = PTHREAD_COND_INITIALIZER;

struct queue {
  pthread_mutex_t lock;
  pthread_cond_t not_empty;
  int items;
};
struct queue queue = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0};

struct table {
  int id;
  pthread_mutex_t locks[3];
};
struct table table = {
    7, {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER}};
static pthread_mutex_t file_local = PTHREAD_MUTEX_INITIALIZER;

pthread_barrier_t start_line;

static atomic_int tids[8];
static atomic_int started;

static int own_tid(void) {
  return (int)syscall(SYS_gettid);
}

static void publish_tid(void) {
  const int slot = atomic_fetch_add(&started, 1);
  atomic_store(&tids[slot], own_tid());
}

static void wait_until_blocked(int tid) {
  while (!in_futex(tid)) sched_yield();
}

// Waits until `count` threads have published their ids, then until each is blocked.
static void wait_until_all_blocked(int count) {
  while (atomic_load(&started) < count) sched_yield();
  for (int i = 0; i < count; ++i) {
    while (atomic_load(&tids[i]) == 0) sched_yield();
    wait_until_blocked(atomic_load(&tids[i]));
  }
}

static void* Taker(void* unused) {
  (void)unused;
  publish_tid();
  pthread_mutex_lock(&the_lock);
  pthread_mutex_unlock(&the_lock);
  return NULL;
}

static int handoff(void) {
  pthread_t taker;
  pthread_mutex_lock(&the_lock);
  pthread_create(&taker, NULL, Taker, NULL);
  wait_until_all_blocked(1);
  pthread_mutex_unlock(&the_lock);
  pthread_join(taker, NULL);
  return 0;
}

static void* Consumer(void* unused) {
  (void)unused;
  pthread_mutex_lock(&queue.lock);
  publish_tid();
  while (queue.items == 0) pthread_cond_wait(&queue.not_empty, &queue.lock);
  queue.items -= 1;
  pthread_mutex_unlock(&queue.lock);
  return NULL;
}

static int signal_one(void) {
  pthread_t consumer;
  pthread_create(&consumer, NULL, Consumer, NULL);
  wait_until_all_blocked(1);
  pthread_mutex_lock(&queue.lock);
  queue.items = 1;
  pthread_cond_signal(&queue.not_empty);
  pthread_mutex_unlock(&queue.lock);
  pthread_join(consumer, NULL);
  return 0;
}

struct gate {
  pthread_mutex_t lock;
  pthread_cond_t open;
  int is_open;
};

static void* Waiter(void* argument) {
  struct gate* gate = argument;
  pthread_mutex_lock(&gate->lock);
  publish_tid();
  while (!gate->is_open) pthread_cond_wait(&gate->open, &gate->lock);
  pthread_mutex_unlock(&gate->lock);
  return NULL;
}

static int broadcast_three(void) {
  struct gate* gate = malloc(sizeof *gate);
  pthread_mutex_init(&gate->lock, NULL);
  pthread_cond_init(&gate->open, NULL);
  gate->is_open = 0;
  pthread_t waiters[3];
  for (int i = 0; i < 3; ++i) pthread_create(&waiters[i], NULL, Waiter, gate);
  wait_until_all_blocked(3);
  pthread_mutex_lock(&gate->lock);
  gate->is_open = 1;
  pthread_cond_broadcast(&gate->open);
  pthread_mutex_unlock(&gate->lock);
  for (int i = 0; i < 3; ++i) pthread_join(waiters[i], NULL);
  free(gate);
  return 0;
}

static int signal_no_waiter(void) {
  pthread_cond_signal(&lonely);
  return 0;
}

static int timed_out(void) {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_nsec += 1000000;
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000;
  }
  pthread_mutex_lock(&the_lock);
  int result = 0;
  while (result != ETIMEDOUT) result = pthread_cond_timedwait(&lonely, &the_lock, &deadline);
  pthread_mutex_unlock(&the_lock);
  return 0;
}

mtx_t c11_lock;
cnd_t c11_ready;
static int c11_is_ready;

static int C11Worker(void* unused) {
  (void)unused;
  publish_tid();
  mtx_lock(&c11_lock);
  publish_tid();
  while (!c11_is_ready) cnd_wait(&c11_ready, &c11_lock);
  mtx_unlock(&c11_lock);
  return 7;
}

static int c11(void) {
  mtx_init(&c11_lock, mtx_plain);
  cnd_init(&c11_ready);
  mtx_lock(&c11_lock);
  thrd_t worker;
  if (thrd_create(&worker, C11Worker, NULL) != thrd_success) return 1;
  wait_until_all_blocked(1);  // in its lock
  mtx_unlock(&c11_lock);
  wait_until_all_blocked(2);  // in its wait
  mtx_lock(&c11_lock);
  c11_is_ready = 1;
  cnd_signal(&c11_ready);
  mtx_unlock(&c11_lock);
  int result = 0;
  if (thrd_join(worker, &result) != thrd_success) return 1;
  return result == 7 ? 0 : 1;
}

static void* Brief(void* unused) {
  (void)unused;
  pthread_mutex_lock(&the_lock);
  pthread_mutex_unlock(&the_lock);
  return NULL;
}

static atomic_int hidden_word;

static void* HiddenWaiter(void* unused) {
  (void)unused;
  struct timespec deadline = {0, 30 * 1000 * 1000};  // relative, as FUTEX_WAIT takes it
  register long timeout asm("r10") = (long)&deadline;
  long result;
  do {  // until the deadline: an interruption (EINTR) waits again, a whole 30 ms
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"((long)SYS_futex), "D"(&hidden_word), "S"(128L /* FUTEX_WAIT_PRIVATE */),
                   "d"(0L), "r"(timeout)
                 : "rcx", "r11", "memory");
  } while (result == -EINTR);
  return NULL;
}

static int hidden_wait(void) {
  pthread_t waiter;
  if (pthread_create(&waiter, NULL, HiddenWaiter, NULL) != 0) return 1;
  return pthread_join(waiter, NULL);
}

static int many_threads(long count) {
  for (long i = 0; i < count; ++i) {
    pthread_t brief;
    if (pthread_create(&brief, NULL, Brief, NULL) != 0) return 1;
    pthread_join(brief, NULL);
  }
  return 0;
}

pthread_once_t init_once = PTHREAD_ONCE_INIT;
static atomic_int init_started;

static void slow_init(void) {
  atomic_store(&init_started, 1);
  wait_until_all_blocked(1);  // OnceWaiter, in its pthread_once
}

static void* OnceWaiter(void* unused) {
  (void)unused;
  while (!atomic_load(&init_started)) sched_yield();
  publish_tid();
  pthread_once(&init_once, slow_init);
  return NULL;
}

static int once(void) {
  pthread_t waiter;
  pthread_create(&waiter, NULL, OnceWaiter, NULL);
  pthread_once(&init_once, slow_init);
  pthread_join(waiter, NULL);
  return 0;
}

pthread_spinlock_t counter_spin;
static long spin_counter;

static void* Spinner(void* unused) {
  (void)unused;
  for (int i = 0; i < 1000; ++i) {
    pthread_spin_lock(&counter_spin);
    ++spin_counter;
    pthread_spin_unlock(&counter_spin);
  }
  return NULL;
}

static int spin(void) {
  pthread_spin_init(&counter_spin, PTHREAD_PROCESS_PRIVATE);
  pthread_t spinner;
  pthread_create(&spinner, NULL, Spinner, NULL);
  Spinner(NULL);
  pthread_join(spinner, NULL);
  if (pthread_spin_trylock(&counter_spin) != 0) return 1;
  pthread_spin_unlock(&counter_spin);
  return spin_counter == 2000 ? 0 : 1;
}

static atomic_int may_end;

static void* Lingerer(void* unused) {
  (void)unused;
  while (!atomic_load(&may_end)) sched_yield();
  return NULL;
}

static int timed_join(void) {
  pthread_t lingerer;
  pthread_create(&lingerer, NULL, Lingerer, NULL);
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_nsec += 1000000;
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000;
  }
  if (pthread_tryjoin_np(lingerer, NULL) != EBUSY) return 1;
  if (pthread_timedjoin_np(lingerer, NULL, &deadline) != ETIMEDOUT) return 1;
  atomic_store(&may_end, 1);
  return pthread_join(lingerer, NULL);
}

static atomic_int serial_threads;

static void* Runner(void* unused) {
  (void)unused;
  if (pthread_barrier_wait(&start_line) == PTHREAD_BARRIER_SERIAL_THREAD) {
    atomic_fetch_add(&serial_threads, 1);
  }
  return NULL;
}

static int barrier_four(void) {
  pthread_barrier_init(&start_line, NULL, 4);
  pthread_t runners[3];
  for (int i = 0; i < 3; ++i) pthread_create(&runners[i], NULL, Runner, NULL);
  Runner(NULL);
  for (int i = 0; i < 3; ++i) pthread_join(runners[i], NULL);
  pthread_barrier_destroy(&start_line);
  return atomic_load(&serial_threads) == 1 ? 0 : 1;
}

static void* Sleeper(void* unused) {
  (void)unused;
  wait_until_blocked(getpid());  // main, in its join
  return NULL;
}

static int join(void) {
  pthread_t sleeper;
  pthread_create(&sleeper, NULL, Sleeper, NULL);
  pthread_join(sleeper, NULL);
  return 0;
}

static int fork_exec(const char* program) {
  pthread_mutex_lock(&the_lock);
  pthread_mutex_unlock(&the_lock);
  const pid_t child = fork();
  if (child == 0) {
    pthread_mutex_lock(&the_lock);
    pthread_mutex_unlock(&the_lock);
    execl(program, program, "after_exec", (char*)NULL);
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// main holds the_lock while Taker blocks on it, then ends without giving it back.
static void block_taker(void) {
  pthread_t taker;
  pthread_mutex_lock(&the_lock);
  pthread_create(&taker, NULL, Taker, NULL);
  wait_until_all_blocked(1);
}

static int names(void) {
  pthread_mutex_t* all[] = {&the_lock, &queue.lock, &table.locks[2], &file_local};
  for (size_t i = 0; i < sizeof all / sizeof all[0]; ++i) {
    pthread_mutex_lock(all[i]);
    pthread_mutex_unlock(all[i]);
  }
  pthread_cond_signal(&queue.not_empty);
  return 0;
}

pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t c = PTHREAD_COND_INITIALIZER;
pthread_barrier_t b;
pthread_mutex_t rm = PTHREAD_MUTEX_INITIALIZER;

static void* f(void* unused) {
  (void)unused;
  pthread_mutex_lock(&rm);
  pthread_mutex_unlock(&rm);
  return NULL;
}

static int short_names(void) {
  pthread_barrier_init(&b, NULL, 1);
  pthread_barrier_wait(&b);
  pthread_mutex_lock(&m);
  pthread_cond_signal(&c);
  pthread_mutex_unlock(&m);
  pthread_t thread;
  pthread_create(&thread, NULL, f, NULL);
  pthread_join(thread, NULL);
  return 0;
}

struct account {
  long balance;
  pthread_mutex_t lock;
};

struct transfer {
  struct account* from;
  struct account* to;
};

static void* Teller(void* argument) {
  struct transfer* t = argument;
  pthread_mutex_lock(&t->from->lock);
  pthread_mutex_lock(&t->to->lock);
  t->from->balance -= 10;
  t->to->balance += 10;
  pthread_mutex_unlock(&t->to->lock);
  pthread_mutex_unlock(&t->from->lock);
  return NULL;
}

static struct account* open_account(long balance) {
  struct account* a = malloc(sizeof *a);
  a->balance = balance;
  pthread_mutex_init(&a->lock, NULL);
  return a;
}

static int bank(void) {
  struct account* alice = open_account(100);
  struct account* bob = open_account(100);
  struct transfer there = {alice, bob};
  struct transfer back = {bob, alice};
  pthread_t teller;
  pthread_create(&teller, NULL, Teller, &there);
  pthread_join(teller, NULL);
  pthread_create(&teller, NULL, Teller, &back);
  pthread_join(teller, NULL);
  return alice->balance == 100 && bob->balance == 100 ? 0 : 1;
}

// What a parent and its child share, in a shared anonymous mapping.
struct shared_state {
  pthread_mutex_t lock;
  pthread_cond_t ready;
  pthread_barrier_t meeting;
  int flag;
  int child_waits;
};

static struct shared_state* shared_state(void) {
  struct shared_state* s =
      mmap(NULL, sizeof *s, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  pthread_mutexattr_t mutex_attributes;
  pthread_mutexattr_init(&mutex_attributes);
  pthread_mutexattr_setpshared(&mutex_attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutex_init(&s->lock, &mutex_attributes);
  pthread_condattr_t cond_attributes;
  pthread_condattr_init(&cond_attributes);
  pthread_condattr_setpshared(&cond_attributes, PTHREAD_PROCESS_SHARED);
  pthread_cond_init(&s->ready, &cond_attributes);
  pthread_barrierattr_t barrier_attributes;
  pthread_barrierattr_init(&barrier_attributes);
  pthread_barrierattr_setpshared(&barrier_attributes, PTHREAD_PROCESS_SHARED);
  pthread_barrier_init(&s->meeting, &barrier_attributes, 2);
  return s;
}

static int shared_cond(void) {
  struct shared_state* s = shared_state();
  const pid_t child = fork();
  if (child == 0) {
    pthread_mutex_lock(&s->lock);
    s->child_waits = 1;
    while (!s->flag) pthread_cond_wait(&s->ready, &s->lock);
    pthread_mutex_unlock(&s->lock);
    _exit(0);
  }
  // Holding the lock and seeing that the child waits, the child is inside its wait: it gave
  // the lock up there.
  for (;;) {
    pthread_mutex_lock(&s->lock);
    if (s->child_waits) break;
    pthread_mutex_unlock(&s->lock);
    sched_yield();
  }
  s->flag = 1;
  pthread_cond_signal(&s->ready);
  pthread_mutex_unlock(&s->lock);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

static int shared_barrier(void) {
  struct shared_state* s = shared_state();
  const pid_t child = fork();
  for (int i = 0; i < 3; ++i) pthread_barrier_wait(&s->meeting);
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

static int* volatile nowhere = NULL;

static void* Crasher(void* unused) {
  (void)unused;
  pthread_mutex_lock(&the_lock);
  pthread_mutex_unlock(&the_lock);
  *nowhere = 1;  // the crash: SIGSEGV, on this line
  return NULL;
}

static void* NamesItself(void* unused) {
  (void)unused;
  pthread_setname_np(pthread_self(), "worker");
  pthread_mutex_lock(&the_lock);
  pthread_mutex_unlock(&the_lock);
  return NULL;
}

static atomic_int helpers_named;

static void* Named(void* number) {
  while (atomic_load(&helpers_named) < (int)(intptr_t)number) sched_yield();
  pthread_mutex_lock(&the_lock);
  pthread_mutex_unlock(&the_lock);
  return NULL;
}

static int named(void) {
  prctl(PR_SET_NAME, "boss", 0, 0, 0);
  pthread_t threads[3];
  pthread_create(&threads[0], NULL, NamesItself, NULL);
  pthread_join(threads[0], NULL);
  for (int i = 1; i < 3; ++i) {
    pthread_create(&threads[i], NULL, Named, (void*)(intptr_t)i);
    pthread_setname_np(threads[i], "helper");
    atomic_store(&helpers_named, i);
    pthread_join(threads[i], NULL);
  }
  pthread_mutex_lock(&the_lock);
  pthread_mutex_unlock(&the_lock);
  return 0;
}

static int crash(void) {
  pthread_t crasher;
  pthread_create(&crasher, NULL, Crasher, NULL);
  pthread_join(crasher, NULL);
  return 0;
}

sem_t items;

static void* SemTaker(void* unused) {
  (void)unused;
  publish_tid();
  sem_wait(&items);
  return NULL;
}

static int sem_handoff(void) {
  sem_init(&items, 0, 0);
  pthread_t taker;
  pthread_create(&taker, NULL, SemTaker, NULL);
  wait_until_all_blocked(1);
  sem_post(&items);
  pthread_join(taker, NULL);
  return 0;
}

pthread_rwlock_t table_lock = PTHREAD_RWLOCK_INITIALIZER;

static void* RwWriter(void* unused) {
  (void)unused;
  publish_tid();
  pthread_rwlock_wrlock(&table_lock);
  pthread_rwlock_unlock(&table_lock);
  return NULL;
}

static int rwlock_handoff(void) {
  pthread_rwlock_rdlock(&table_lock);
  pthread_t writer;
  pthread_create(&writer, NULL, RwWriter, NULL);
  wait_until_all_blocked(1);
  pthread_rwlock_unlock(&table_lock);
  pthread_join(writer, NULL);
  return 0;
}

static sem_t* named_items;

static void* NamedTaker(void* unused) {
  (void)unused;
  publish_tid();
  sem_wait(named_items);
  return NULL;
}

static int named_sem(const char* name) {
  named_items = sem_open(name, O_CREAT | O_EXCL, 0600, 0);
  if (named_items == SEM_FAILED) return 1;
  pthread_t taker;
  pthread_create(&taker, NULL, NamedTaker, NULL);
  wait_until_all_blocked(1);
  sem_post(named_items);
  pthread_join(taker, NULL);
  sem_close(named_items);
  sem_unlink(name);
  return 0;
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  const char* shape = argc > 1 ? argv[1] : "";
  if (strcmp(shape, "handoff") == 0) return handoff();
  if (strcmp(shape, "signal_one") == 0) return signal_one();
  if (strcmp(shape, "broadcast_three") == 0) return broadcast_three();
  if (strcmp(shape, "signal_no_waiter") == 0) return signal_no_waiter();
  if (strcmp(shape, "timed_out") == 0) return timed_out();
  if (strcmp(shape, "barrier_four") == 0) return barrier_four();
  if (strcmp(shape, "join") == 0) return join();
  if (strcmp(shape, "hidden_wait") == 0) return hidden_wait();
  if (strcmp(shape, "timed_join") == 0) return timed_join();
  if (strcmp(shape, "c11") == 0) return c11();
  if (strcmp(shape, "spin") == 0) return spin();
  if (strcmp(shape, "once") == 0) return once();
  if (strcmp(shape, "many_threads") == 0 && argc > 2) return many_threads(atol(argv[2]));
  if (strcmp(shape, "fork_exec") == 0 && argc > 2) return fork_exec(argv[2]);
  if (strcmp(shape, "names") == 0) return names();
  if (strcmp(shape, "short_names") == 0) return short_names();
  if (strcmp(shape, "bank") == 0) return bank();
  if (strcmp(shape, "shared_cond") == 0) return shared_cond();
  if (strcmp(shape, "shared_barrier") == 0) return shared_barrier();
  if (strcmp(shape, "crash") == 0) return crash();
  if (strcmp(shape, "named") == 0) return named();
  if (strcmp(shape, "sem_handoff") == 0) return sem_handoff();
  if (strcmp(shape, "rwlock_handoff") == 0) return rwlock_handoff();
  if (strcmp(shape, "named_sem") == 0 && argc > 2) return named_sem(argv[2]);
  if (strcmp(shape, "exit_mid") == 0) {
    block_taker();
    _exit(3);
  }
  if (strcmp(shape, "kill_mid") == 0) {
    block_taker();
    raise(SIGKILL);
  }
  fprintf(stderr, "usage: %s SHAPE\n", argv[0]);
  return 2;
}
