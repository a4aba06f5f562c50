// Small programs that really hang or misuse, one per argument, for the hang report's tests.
// Orders between threads are made by waiting until a flag is set or until the kernel shows a
// thread inside a futex call, never by sleeping. With HANGS_PID_FILE set, the program first
// writes its pid there.
//
//   abba                Left takes lock_a then lock_b, Right lock_b then lock_a, each after
//                       the other holds its first; main joins Left
//   signal_before_wait  main signals ready, then Waiter waits on it with an if, not a while
//   barrier_short       main and three Runner threads wait at gate, a barrier of five; Quitter
//                       returns without arriving
//   join_blocked        Worker waits on never, which no one signals; main joins it
//   self_deadlock       main locks the_lock twice
//   long_then_self_deadlock  main locks and unlocks lock_a 600000 times, then the_lock twice
//   wrong_unlock        main locks the_lock, Worker unlocks it; then the program ends
//   wait_holding        Worker waits on cond_c holding outer; main signals it; then it ends
//   inversion           First takes lock_a then lock_b; later Second takes lock_b then lock_a;
//                       no hang, as they never overlap
//   clean               a mutex hand-off and a signalled wait, done right
//   destroy_locked      main destroys the_lock while it holds it
//   two_mutexes         main waits on cond_c, with deadlines already past, once with inner
//                       and once with outer
//   if_handover         IfConsumer waits for main's value with an if, not a while, and prints
//                       it: "value 42", or "value 0" when a spurious wake-up lets it go on
//                       too early (the chaos injector makes one at will)
//   recursive_twice     main takes the recursive rec_lock twice and gives it up once, then
//                       takes other_lock, which RecWorker holds while it waits for rec_lock
//   errorcheck_eperm    main holds the error-checking ec_lock; Meddler's unlock of it fails
//                       (EPERM), then Meddler waits for it while main joins Meddler
//   robust_dead_owner   Dier ends holding the robust robust_lock; main's lock of it returns
//                       EOWNERDEAD, main makes it consistent and unlocks it; then it ends
//   cancelled_holder    JobWaiter is cancelled in its wait on job_cv (no cleanup handler: it
//                       dies holding job_lock, which the wait took back); main joins it, then
//                       waits for job_lock
//   returned_holder     Logger returns holding log_lock; main joins it, then waits for it
//   child_holder_exited a child process takes a process-shared mutex and ends (_exit) without
//                       unlocking it; the parent then waits for it
//   handle_reuse        QuickLogger ends and is joined; main takes gate_lock and starts Writer
//                       (which may get QuickLogger's handle), which waits for gate_lock while
//                       main joins it
//   join_cycle          JoinsMain joins main while main joins it
//   signal_for_broadcast  Arriver#1..#3 wait at a hand-made barrier of four; Arriver#4, the
//                       last, signals all_here where a broadcast was needed
//   signal_without_mutex  main signals ready without holding ready_lock, then Waiter waits
//   wrong_condition     Server waits on request_cv; main signals reply_cv three times
//   nested_monitor      Nester waits on cond_c holding outer; main, which would signal, waits
//                       for outer
//   barrier_partners    three threads pass a hand-made barrier once; then Left and Right
//                       deadlock, and BarrierWaiter waits at the barrier for them
//   partial_deadlock    Left and Right deadlock while Ticker runs timed waits for ever
//   fork_while_locked   CacheHolder holds cache_lock while main forks; the child waits for
//                       cache_lock (copied locked: its holder does not exist there); main waits
//                       for the child, CacheHolder for a signal that comes after it
//   gate_lock           First takes lock_a then lock_b, Second lock_b then lock_a, each only
//                       while it holds gate_lock: no deadlock can happen
//   destroy_after_broadcast  nine waiters, a broadcast, then the condition destroyed at once
//   semaphore_wait      SemWaiter waits on never_posted, which no one posts; main joins it
//   semaphore_deadlock  ItemProducer posts items 4 times, then waits on space, which only
//                       ItemConsumer posts after its fifth item; ItemConsumer takes 4 and waits
//                       for a fifth
//   rwlock_reader_exits TableReader takes table_lock for reading and returns without unlocking
//                       it; main joins it, then TableWriter waits to write while main joins it
//   futex_wait          FutexWaiter waits in a direct futex call no one wakes (not traced);
//                       main joins it
//   syscall_futex_wait  SyscallWaiter waits on gate_word through syscall(), never woken; main
//                       joins it
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "in_futex.h"

pthread_mutex_t lock_a = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t lock_b = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t the_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t ready_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t ready = PTHREAD_COND_INITIALIZER;
pthread_mutex_t never_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t never = PTHREAD_COND_INITIALIZER;
pthread_mutex_t outer = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t inner = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t cond_c = PTHREAD_COND_INITIALIZER;
pthread_barrier_t gate;

static atomic_int holds_a, holds_b, flag;
static atomic_int worker_tid;

static int own_tid(void) {
  return (int)syscall(SYS_gettid);
}

static void wait_for(atomic_int* value) {
  while (atomic_load(value) == 0) sched_yield();
}

static void wait_until_blocked(atomic_int* tid) {
  wait_for(tid);
  while (!in_futex(atomic_load(tid))) sched_yield();
}

static void* Left(void* unused) {
  (void)unused;
  pthread_mutex_lock(&lock_a);
  atomic_store(&holds_a, 1);
  wait_for(&holds_b);
  pthread_mutex_lock(&lock_b);
  return NULL;
}

static void* Right(void* unused) {
  (void)unused;
  pthread_mutex_lock(&lock_b);
  atomic_store(&holds_b, 1);
  wait_for(&holds_a);
  pthread_mutex_lock(&lock_a);
  return NULL;
}

static int abba(void) {
  pthread_t left, right;
  pthread_create(&left, NULL, Left, NULL);
  pthread_create(&right, NULL, Right, NULL);
  pthread_join(left, NULL);
  return 0;
}

static void* Waiter(void* unused) {
  (void)unused;
  pthread_mutex_lock(&ready_lock);
  if (atomic_load(&flag) == 0) pthread_cond_wait(&ready, &ready_lock);  // should be a while
  pthread_mutex_unlock(&ready_lock);
  return NULL;
}

static int signal_before_wait(void) {
  pthread_mutex_lock(&ready_lock);
  pthread_cond_signal(&ready);  // no one waits yet, and no flag is set
  pthread_mutex_unlock(&ready_lock);
  pthread_t waiter;
  pthread_create(&waiter, NULL, Waiter, NULL);
  pthread_join(waiter, NULL);
  return 0;
}

static void* Runner(void* unused) {
  (void)unused;
  pthread_barrier_wait(&gate);
  return NULL;
}

static void* Quitter(void* unused) {
  (void)unused;
  return NULL;  // leaves without arriving at the gate
}

static int barrier_short(void) {
  pthread_barrier_init(&gate, NULL, 5);
  pthread_t threads[4];
  for (int i = 0; i < 3; ++i) pthread_create(&threads[i], NULL, Runner, NULL);
  pthread_create(&threads[3], NULL, Quitter, NULL);
  pthread_barrier_wait(&gate);
  return 0;
}

static void* Worker(void* unused) {
  (void)unused;
  pthread_mutex_lock(&never_lock);
  while (atomic_load(&flag) == 0) pthread_cond_wait(&never, &never_lock);
  pthread_mutex_unlock(&never_lock);
  return NULL;
}

static int join_blocked(void) {
  pthread_t worker;
  pthread_create(&worker, NULL, Worker, NULL);
  pthread_join(worker, NULL);
  return 0;
}

static int self_deadlock(void) {
  pthread_mutex_lock(&the_lock);
  pthread_mutex_lock(&the_lock);
  return 0;
}

static int long_then_self_deadlock(void) {
  for (int i = 0; i < 600000; ++i) {
    pthread_mutex_lock(&lock_a);
    pthread_mutex_unlock(&lock_a);
  }
  return self_deadlock();
}

static void* Unlocker(void* unused) {
  (void)unused;
  pthread_mutex_unlock(&the_lock);  // main holds it
  return NULL;
}

static int wrong_unlock(void) {
  pthread_mutex_lock(&the_lock);
  pthread_t unlocker;
  pthread_create(&unlocker, NULL, Unlocker, NULL);
  pthread_join(unlocker, NULL);
  return 0;
}

static void* Holder(void* unused) {
  (void)unused;
  pthread_mutex_lock(&outer);
  pthread_mutex_lock(&inner);
  atomic_store(&worker_tid, own_tid());
  while (atomic_load(&flag) == 0) pthread_cond_wait(&cond_c, &inner);
  pthread_mutex_unlock(&inner);
  pthread_mutex_unlock(&outer);
  return NULL;
}

static int wait_holding(void) {
  pthread_t holder;
  pthread_create(&holder, NULL, Holder, NULL);
  wait_until_blocked(&worker_tid);
  pthread_mutex_lock(&inner);
  atomic_store(&flag, 1);
  pthread_cond_signal(&cond_c);
  pthread_mutex_unlock(&inner);
  pthread_join(holder, NULL);
  return 0;
}

static void* First(void* unused) {
  (void)unused;
  pthread_mutex_lock(&lock_a);
  pthread_mutex_lock(&lock_b);
  pthread_mutex_unlock(&lock_b);
  pthread_mutex_unlock(&lock_a);
  return NULL;
}

static void* Second(void* unused) {
  (void)unused;
  pthread_mutex_lock(&lock_b);
  pthread_mutex_lock(&lock_a);
  pthread_mutex_unlock(&lock_a);
  pthread_mutex_unlock(&lock_b);
  return NULL;
}

static int inversion(void) {
  pthread_t first, second;
  pthread_create(&first, NULL, First, NULL);
  pthread_join(first, NULL);
  pthread_create(&second, NULL, Second, NULL);
  pthread_join(second, NULL);
  return 0;
}

static void* Consumer(void* unused) {
  (void)unused;
  pthread_mutex_lock(&ready_lock);
  atomic_store(&worker_tid, own_tid());
  while (atomic_load(&flag) == 0) pthread_cond_wait(&ready, &ready_lock);
  pthread_mutex_unlock(&ready_lock);
  return NULL;
}

static int clean(void) {
  pthread_t consumer;
  pthread_create(&consumer, NULL, Consumer, NULL);
  wait_until_blocked(&worker_tid);
  pthread_mutex_lock(&ready_lock);
  atomic_store(&flag, 1);
  pthread_cond_signal(&ready);
  pthread_mutex_unlock(&ready_lock);
  pthread_join(consumer, NULL);
  return 0;
}

static int destroy_locked(void) {
  pthread_mutex_lock(&the_lock);
  pthread_mutex_destroy(&the_lock);  // EBUSY: it is held
  pthread_mutex_unlock(&the_lock);
  return 0;
}

static int two_mutexes(void) {
  const struct timespec past = {0, 0};
  pthread_mutex_lock(&inner);
  pthread_cond_timedwait(&cond_c, &inner, &past);
  pthread_mutex_unlock(&inner);
  pthread_mutex_lock(&outer);
  pthread_cond_timedwait(&cond_c, &outer, &past);
  pthread_mutex_unlock(&outer);
  return 0;
}

static int value;
static atomic_int consumer_started, consumer_done;

static void* IfConsumer(void* unused) {
  (void)unused;
  pthread_mutex_lock(&ready_lock);
  atomic_store(&worker_tid, own_tid());
  atomic_store(&consumer_started, 1);
  if (atomic_load(&flag) == 0) pthread_cond_wait(&ready, &ready_lock);  // should be a while
  printf("value %d\n", value);
  pthread_mutex_unlock(&ready_lock);
  atomic_store(&consumer_done, 1);
  return NULL;
}

static int if_handover(void) {
  pthread_t consumer;
  pthread_create(&consumer, NULL, IfConsumer, NULL);
  // The consumer waits, or (woken too early) has already gone on.
  wait_for(&consumer_started);
  while (!atomic_load(&consumer_done) && !in_futex(atomic_load(&worker_tid))) sched_yield();
  pthread_mutex_lock(&ready_lock);
  value = 42;
  atomic_store(&flag, 1);
  pthread_cond_signal(&ready);
  pthread_mutex_unlock(&ready_lock);
  pthread_join(consumer, NULL);
  return 0;
}

static pthread_mutex_t rec_lock;
static pthread_mutex_t other_lock = PTHREAD_MUTEX_INITIALIZER;

static void* RecWorker(void* unused) {
  (void)unused;
  pthread_mutex_lock(&other_lock);
  atomic_store(&holds_b, 1);
  wait_for(&holds_a);
  pthread_mutex_lock(&rec_lock);
  return NULL;
}

static int recursive_twice(void) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&rec_lock, &attributes);
  pthread_mutex_lock(&rec_lock);
  pthread_mutex_lock(&rec_lock);
  pthread_mutex_unlock(&rec_lock);  // still held once
  pthread_t worker;
  pthread_create(&worker, NULL, RecWorker, NULL);
  wait_for(&holds_b);
  atomic_store(&holds_a, 1);
  pthread_mutex_lock(&other_lock);
  return 0;
}

static pthread_mutex_t ec_lock;

static void* Meddler(void* unused) {
  (void)unused;
  pthread_mutex_unlock(&ec_lock);  // EPERM: main owns it
  pthread_mutex_lock(&ec_lock);
  return NULL;
}

static int errorcheck_eperm(void) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_init(&ec_lock, &attributes);
  pthread_mutex_lock(&ec_lock);
  pthread_t meddler;
  pthread_create(&meddler, NULL, Meddler, NULL);
  pthread_join(meddler, NULL);
  return 0;
}

static pthread_mutex_t robust_lock;

static void* Dier(void* unused) {
  (void)unused;
  pthread_mutex_lock(&robust_lock);
  return NULL;  // ends holding it
}

static int robust_dead_owner(void) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&robust_lock, &attributes);
  pthread_t dier;
  pthread_create(&dier, NULL, Dier, NULL);
  pthread_join(dier, NULL);
  if (pthread_mutex_lock(&robust_lock) == EOWNERDEAD) pthread_mutex_consistent(&robust_lock);
  pthread_mutex_unlock(&robust_lock);
  return 0;
}

static pthread_mutex_t job_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t job_cv = PTHREAD_COND_INITIALIZER;

static void* JobWaiter(void* unused) {
  (void)unused;
  pthread_mutex_lock(&job_lock);
  atomic_store(&worker_tid, own_tid());
  for (;;) pthread_cond_wait(&job_cv, &job_lock);
  return NULL;
}

static int cancelled_holder(void) {
  pthread_t waiter;
  pthread_create(&waiter, NULL, JobWaiter, NULL);
  wait_until_blocked(&worker_tid);
  pthread_cancel(waiter);
  pthread_join(waiter, NULL);
  pthread_mutex_lock(&job_lock);  // the cancelled waiter died holding it
  return 0;
}

static pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER;

static void* Logger(void* unused) {
  (void)unused;
  pthread_mutex_lock(&log_lock);
  return NULL;  // ends holding it
}

static int returned_holder(void) {
  pthread_t logger;
  pthread_create(&logger, NULL, Logger, NULL);
  pthread_join(logger, NULL);
  pthread_mutex_lock(&log_lock);
  return 0;
}

static int child_holder_exited(void) {
  pthread_mutex_t* shared =
      mmap(NULL, sizeof *shared, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutex_init(shared, &attributes);
  const pid_t child = fork();
  if (child == 0) {
    pthread_mutex_lock(shared);
    _exit(0);  // ends holding it
  }
  waitpid(child, NULL, 0);
  pthread_mutex_lock(shared);
  return 0;
}

static pthread_mutex_t gate_lock = PTHREAD_MUTEX_INITIALIZER;

static void* QuickLogger(void* unused) {
  (void)unused;
  return NULL;
}

static void* Writer(void* unused) {
  (void)unused;
  pthread_mutex_lock(&gate_lock);
  pthread_mutex_unlock(&gate_lock);
  return NULL;
}

static int handle_reuse(void) {
  pthread_t logger, writer;
  pthread_create(&logger, NULL, QuickLogger, NULL);
  pthread_join(logger, NULL);
  pthread_mutex_lock(&gate_lock);
  pthread_create(&writer, NULL, Writer, NULL);
  pthread_join(writer, NULL);
  return 0;
}

static pthread_t main_thread;

static void* JoinsMain(void* unused) {
  (void)unused;
  pthread_join(main_thread, NULL);
  return NULL;
}

static int join_cycle(void) {
  main_thread = pthread_self();
  pthread_t joiner;
  pthread_create(&joiner, NULL, JoinsMain, NULL);
  pthread_join(joiner, NULL);
  return 0;
}

static pthread_mutex_t all_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t all_here = PTHREAD_COND_INITIALIZER;
static int arrivals;
static atomic_int arriver_tid;

static void* Arriver(void* unused) {
  (void)unused;
  pthread_mutex_lock(&all_lock);
  if (++arrivals < 4) {
    atomic_store(&arriver_tid, own_tid());
    while (arrivals < 4) pthread_cond_wait(&all_here, &all_lock);
  } else {
    pthread_cond_signal(&all_here);  // a broadcast was needed
  }
  pthread_mutex_unlock(&all_lock);
  return NULL;
}

static int signal_for_broadcast(void) {
  pthread_t threads[4];
  for (int i = 0; i < 4; ++i) {
    atomic_store(&arriver_tid, 0);
    pthread_create(&threads[i], NULL, Arriver, NULL);
    if (i < 3) wait_until_blocked(&arriver_tid);
  }
  for (int i = 0; i < 4; ++i) pthread_join(threads[i], NULL);
  return 0;
}

static int signal_without_mutex(void) {
  pthread_cond_signal(&ready);  // no one waits yet, no flag is set, and ready_lock is not held
  pthread_t waiter;
  pthread_create(&waiter, NULL, Waiter, NULL);
  pthread_join(waiter, NULL);
  return 0;
}

static pthread_mutex_t rpc_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t request_cv = PTHREAD_COND_INITIALIZER;
static pthread_cond_t reply_cv = PTHREAD_COND_INITIALIZER;

static void* Server(void* unused) {
  (void)unused;
  pthread_mutex_lock(&rpc_lock);
  atomic_store(&worker_tid, own_tid());
  while (atomic_load(&flag) == 0) pthread_cond_wait(&request_cv, &rpc_lock);
  pthread_mutex_unlock(&rpc_lock);
  return NULL;
}

static int wrong_condition(void) {
  pthread_t server;
  pthread_create(&server, NULL, Server, NULL);
  wait_until_blocked(&worker_tid);
  pthread_mutex_lock(&rpc_lock);
  for (int i = 0; i < 3; ++i) pthread_cond_signal(&reply_cv);  // request_cv was meant
  pthread_mutex_unlock(&rpc_lock);
  pthread_join(server, NULL);
  return 0;
}

static void* Nester(void* unused) {
  (void)unused;
  pthread_mutex_lock(&outer);
  pthread_mutex_lock(&inner);
  atomic_store(&worker_tid, own_tid());
  while (atomic_load(&flag) == 0) pthread_cond_wait(&cond_c, &inner);
  pthread_mutex_unlock(&inner);
  pthread_mutex_unlock(&outer);
  return NULL;
}

static int nested_monitor(void) {
  pthread_t nester;
  pthread_create(&nester, NULL, Nester, NULL);
  wait_until_blocked(&worker_tid);
  pthread_mutex_lock(&outer);  // the waiter holds it
  pthread_mutex_lock(&inner);
  atomic_store(&flag, 1);
  pthread_cond_signal(&cond_c);
  pthread_mutex_unlock(&inner);
  pthread_mutex_unlock(&outer);
  pthread_join(nester, NULL);
  return 0;
}

// A hand-made barrier of three, used round after round.
static int round_arrivals, round_number;

static void pass_round_barrier(void) {
  pthread_mutex_lock(&all_lock);
  const int round = round_number;
  if (++round_arrivals == 3) {
    round_arrivals = 0;
    ++round_number;
    pthread_cond_broadcast(&all_here);
  } else {
    while (round == round_number) pthread_cond_wait(&all_here, &all_lock);
  }
  pthread_mutex_unlock(&all_lock);
}

static void* PartnerLeft(void* unused) {
  pass_round_barrier();
  return Left(unused);
}

static void* PartnerRight(void* unused) {
  pass_round_barrier();
  return Right(unused);
}

static void* BarrierWaiter(void* unused) {
  (void)unused;
  pass_round_barrier();
  pass_round_barrier();  // the others never come
  return NULL;
}

static int barrier_partners(void) {
  pthread_t left, right, waiter;
  pthread_create(&left, NULL, PartnerLeft, NULL);
  pthread_create(&right, NULL, PartnerRight, NULL);
  pthread_create(&waiter, NULL, BarrierWaiter, NULL);
  pthread_join(waiter, NULL);
  return 0;
}

static void* Ticker(void* unused) {
  (void)unused;
  pthread_mutex_lock(&never_lock);
  for (;;) {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += 10000000;
    if (deadline.tv_nsec >= 1000000000) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000;
    }
    pthread_cond_timedwait(&never, &never_lock, &deadline);
  }
  return NULL;
}

static int partial_deadlock(void) {
  pthread_t left, right, ticker;
  pthread_create(&left, NULL, Left, NULL);
  pthread_create(&right, NULL, Right, NULL);
  pthread_create(&ticker, NULL, Ticker, NULL);
  pthread_join(left, NULL);
  return 0;
}

static pthread_mutex_t cache_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t after_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t after_fork = PTHREAD_COND_INITIALIZER;

static void* CacheHolder(void* unused) {
  (void)unused;
  pthread_mutex_lock(&cache_lock);
  pthread_mutex_lock(&after_lock);
  atomic_store(&worker_tid, own_tid());
  while (atomic_load(&flag) == 0) pthread_cond_wait(&after_fork, &after_lock);
  pthread_mutex_unlock(&after_lock);
  pthread_mutex_unlock(&cache_lock);
  return NULL;
}

static int fork_while_locked(void) {
  pthread_t holder;
  pthread_create(&holder, NULL, CacheHolder, NULL);
  wait_until_blocked(&worker_tid);
  const pid_t child = fork();
  if (child == 0) {
    pthread_mutex_lock(&cache_lock);  // copied locked: no one here can unlock it
    _exit(0);
  }
  waitpid(child, NULL, 0);
  pthread_mutex_lock(&after_lock);
  atomic_store(&flag, 1);
  pthread_cond_signal(&after_fork);
  pthread_mutex_unlock(&after_lock);
  pthread_join(holder, NULL);
  return 0;
}

static void* GatedFirst(void* unused) {
  (void)unused;
  pthread_mutex_lock(&gate_lock);
  pthread_mutex_lock(&lock_a);
  pthread_mutex_lock(&lock_b);
  pthread_mutex_unlock(&lock_b);
  pthread_mutex_unlock(&lock_a);
  pthread_mutex_unlock(&gate_lock);
  return NULL;
}

static void* GatedSecond(void* unused) {
  (void)unused;
  pthread_mutex_lock(&gate_lock);
  pthread_mutex_lock(&lock_b);
  pthread_mutex_lock(&lock_a);
  pthread_mutex_unlock(&lock_a);
  pthread_mutex_unlock(&lock_b);
  pthread_mutex_unlock(&gate_lock);
  return NULL;
}

static int gate_lock_shape(void) {
  pthread_t first, second;
  pthread_create(&first, NULL, GatedFirst, NULL);
  pthread_create(&second, NULL, GatedSecond, NULL);
  pthread_join(first, NULL);
  pthread_join(second, NULL);
  return 0;
}

static atomic_int waiting_count;

static void* BroadcastWaiter(void* unused) {
  (void)unused;
  pthread_mutex_lock(&ready_lock);
  atomic_fetch_add(&waiting_count, 1);
  while (atomic_load(&flag) == 0) pthread_cond_wait(&ready, &ready_lock);
  pthread_mutex_unlock(&ready_lock);
  return NULL;
}

static int destroy_after_broadcast(void) {
  pthread_t waiters[9];
  for (int i = 0; i < 9; ++i) pthread_create(&waiters[i], NULL, BroadcastWaiter, NULL);
  // All nine inside their wait: each has given ready_lock up.
  for (;;) {
    pthread_mutex_lock(&ready_lock);
    const int in = atomic_load(&waiting_count);
    pthread_mutex_unlock(&ready_lock);
    if (in == 9) break;
    sched_yield();
  }
  pthread_mutex_lock(&ready_lock);
  atomic_store(&flag, 1);
  pthread_cond_broadcast(&ready);
  pthread_mutex_unlock(&ready_lock);
  pthread_cond_destroy(&ready);  // allowed: after the broadcast no thread is blocked on it
  for (int i = 0; i < 9; ++i) pthread_join(waiters[i], NULL);
  return 0;
}

static sem_t never_posted;

static void* SemWaiter(void* unused) {
  (void)unused;
  sem_wait(&never_posted);
  return NULL;
}

static int semaphore_wait(void) {
  sem_init(&never_posted, 0, 0);
  pthread_t waiter;
  pthread_create(&waiter, NULL, SemWaiter, NULL);
  pthread_join(waiter, NULL);
  return 0;
}

static sem_t items;
static sem_t space;

static void* ItemProducer(void* unused) {
  (void)unused;
  for (int i = 0; i < 4; ++i) sem_post(&items);
  sem_wait(&space);
  return NULL;
}

static void* ItemConsumer(void* unused) {
  (void)unused;
  for (int i = 0; i < 5; ++i) sem_wait(&items);
  sem_post(&space);
  return NULL;
}

static int semaphore_deadlock(void) {
  sem_init(&items, 0, 0);
  sem_init(&space, 0, 0);
  pthread_t consumer, producer;
  pthread_create(&consumer, NULL, ItemConsumer, NULL);
  pthread_create(&producer, NULL, ItemProducer, NULL);
  pthread_join(consumer, NULL);
  pthread_join(producer, NULL);
  return 0;
}

pthread_rwlock_t table_lock = PTHREAD_RWLOCK_INITIALIZER;

static void* TableReader(void* unused) {
  (void)unused;
  pthread_rwlock_rdlock(&table_lock);
  return NULL;  // without unlocking it
}

static void* TableWriter(void* unused) {
  (void)unused;
  pthread_rwlock_wrlock(&table_lock);
  pthread_rwlock_unlock(&table_lock);
  return NULL;
}

static int rwlock_reader_exits(void) {
  pthread_t reader, writer;
  pthread_create(&reader, NULL, TableReader, NULL);
  pthread_join(reader, NULL);
  pthread_create(&writer, NULL, TableWriter, NULL);
  pthread_join(writer, NULL);
  return 0;
}

static atomic_int never_woken;

// The futex call made by the program itself, not through the C library's syscall().
static long direct_futex_wait(atomic_int* word) {
  long result;
  register long timeout asm("r10") = 0;
  asm volatile("syscall"
               : "=a"(result)
               : "a"((long)SYS_futex), "D"(word), "S"(128L /* FUTEX_WAIT_PRIVATE */), "d"(0L),
                 "r"(timeout)
               : "rcx", "r11", "memory");
  return result;
}

static void* FutexWaiter(void* unused) {
  (void)unused;
  for (;;) direct_futex_wait(&never_woken);
  return NULL;
}

static atomic_int gate_word;

static void* SyscallWaiter(void* unused) {
  (void)unused;
  for (;;) syscall(SYS_futex, &gate_word, 128 /* FUTEX_WAIT_PRIVATE */, 0, NULL, NULL, 0);
  return NULL;
}

static int syscall_futex_wait(void) {
  pthread_t waiter;
  pthread_create(&waiter, NULL, SyscallWaiter, NULL);
  pthread_join(waiter, NULL);
  return 0;
}

static int futex_wait(void) {
  pthread_t waiter;
  pthread_create(&waiter, NULL, FutexWaiter, NULL);
  pthread_join(waiter, NULL);
  return 0;
}

int main(int argc, char** argv) {
  const char* pid_file = getenv("HANGS_PID_FILE");
  if (pid_file != NULL) {
    FILE* out = fopen(pid_file, "w");
    if (out != NULL) {
      fprintf(out, "%d\n", (int)getpid());
      fclose(out);
    }
  }
  const char* shape = argc > 1 ? argv[1] : "";
  if (strcmp(shape, "abba") == 0) return abba();
  if (strcmp(shape, "signal_before_wait") == 0) return signal_before_wait();
  if (strcmp(shape, "barrier_short") == 0) return barrier_short();
  if (strcmp(shape, "join_blocked") == 0) return join_blocked();
  if (strcmp(shape, "self_deadlock") == 0) return self_deadlock();
  if (strcmp(shape, "long_then_self_deadlock") == 0) return long_then_self_deadlock();
  if (strcmp(shape, "wrong_unlock") == 0) return wrong_unlock();
  if (strcmp(shape, "wait_holding") == 0) return wait_holding();
  if (strcmp(shape, "inversion") == 0) return inversion();
  if (strcmp(shape, "clean") == 0) return clean();
  if (strcmp(shape, "if_handover") == 0) return if_handover();
  if (strcmp(shape, "destroy_locked") == 0) return destroy_locked();
  if (strcmp(shape, "two_mutexes") == 0) return two_mutexes();
  if (strcmp(shape, "recursive_twice") == 0) return recursive_twice();
  if (strcmp(shape, "errorcheck_eperm") == 0) return errorcheck_eperm();
  if (strcmp(shape, "robust_dead_owner") == 0) return robust_dead_owner();
  if (strcmp(shape, "cancelled_holder") == 0) return cancelled_holder();
  if (strcmp(shape, "returned_holder") == 0) return returned_holder();
  if (strcmp(shape, "child_holder_exited") == 0) return child_holder_exited();
  if (strcmp(shape, "handle_reuse") == 0) return handle_reuse();
  if (strcmp(shape, "join_cycle") == 0) return join_cycle();
  if (strcmp(shape, "signal_for_broadcast") == 0) return signal_for_broadcast();
  if (strcmp(shape, "signal_without_mutex") == 0) return signal_without_mutex();
  if (strcmp(shape, "wrong_condition") == 0) return wrong_condition();
  if (strcmp(shape, "nested_monitor") == 0) return nested_monitor();
  if (strcmp(shape, "barrier_partners") == 0) return barrier_partners();
  if (strcmp(shape, "partial_deadlock") == 0) return partial_deadlock();
  if (strcmp(shape, "fork_while_locked") == 0) return fork_while_locked();
  if (strcmp(shape, "gate_lock") == 0) return gate_lock_shape();
  if (strcmp(shape, "destroy_after_broadcast") == 0) return destroy_after_broadcast();
  if (strcmp(shape, "semaphore_wait") == 0) return semaphore_wait();
  if (strcmp(shape, "semaphore_deadlock") == 0) return semaphore_deadlock();
  if (strcmp(shape, "rwlock_reader_exits") == 0) return rwlock_reader_exits();
  if (strcmp(shape, "futex_wait") == 0) return futex_wait();
  if (strcmp(shape, "syscall_futex_wait") == 0) return syscall_futex_wait();
  fprintf(stderr, "usage: %s SHAPE\n", argv[0]);
  return 2;
}
