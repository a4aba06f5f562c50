// Programs that a tracer living inside them could disturb, one per argument, for the tests that
// hold a traced run to its untraced one: same output, same status, same descriptors and files.
// Each prints what it observed; nothing here depends on timing.
//
//   cancel_at_start     100 times: create a thread, cancel it at once, join it; prints how many
//                       ran their start routine (a tracer that adds a cancellation point before
//                       the routine kills them first)
//   cancel_in_wait      a waiter cancelled inside pthread_cond_wait unlocks in its cleanup
//                       handler; prints what join returned and whether the mutex is free
//   cancel_joiner       a thread that joins main is cancelled in its join; main joins it
//   cancel_in_sem_wait  a thread waiting on a semaphore no one posts is cancelled in its wait;
//                       main joins it
//   errno_kept          errno set before each traced call is the same after it
//   closed_streams      re-runs itself with standard input and output closed; the child works
//                       with threads, then reads fd 0 and writes fd 1, and says on stderr what
//                       happened (EBADF both, as without a tracer)
//   own_file_rw         closes every descriptor above 2, opens its own file read-write, makes
//                       40,000 events in two threads, prints the file's size
//   own_file_append     the same with a write-only O_APPEND file
//   dup2_log            puts a log file on 2 and 3, makes 40,000 events, prints the log's size
//   threads_in_turn     1,100 threads one after another; prints its open descriptors and
//                       whether its resident memory stayed under 64 MiB
//   nofile_limit        RLIMIT_NOFILE 16, 12 threads in turn, then opens 8 files; prints how
//                       many it could open
//   file_size_limit     RLIMIT_FSIZE 1 MiB, then 40,000 events; prints "done"
//   events N            two threads make N lock/unlock pairs each; prints "done"
//   chdir_then_events N changes to / first, then does what events does
//   thread_events N     N threads one after another, each one lock/unlock pair; prints "done"
//   fork_children N     N children one after another, each one lock/unlock pair; prints "done"
//   many_waiters N      N threads wait on a condition that a waker thread, created last,
//                       broadcasts after 1.5 s while main joins them all (no hang: the waker
//                       sleeps, it is not blocked); prints "woke N"
//   fifo_control        replaces $PTK_TRACE_DIR/control with a FIFO; prints "done"
//   huge_trace_file     truncates its own trace files (segments, t*) to 1 TiB; prints "done"
//   term_parent         sends SIGTERM to its parent (sync_trace), then ends; prints "done"
//   pid_then_block      writes its pid to $HOSTILE_PID_FILE, then waits for ever
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "in_futex.h"

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
static atomic_int ran;
static long pairs_per_thread;

static void* set_flag(void* unused) {
  (void)unused;
  atomic_fetch_add(&ran, 1);
  return NULL;
}

static int cancel_at_start(void) {
  for (int i = 0; i < 100; ++i) {
    pthread_t t;
    pthread_create(&t, NULL, set_flag, NULL);
    pthread_cancel(t);
    pthread_join(t, NULL);
  }
  printf("ran in %d of 100\n", atomic_load(&ran));
  return 0;
}

static void unlock_it(void* mutex) {
  pthread_mutex_unlock(mutex);
}

static void* wait_for_ever(void* unused) {
  (void)unused;
  pthread_mutex_lock(&lock);
  pthread_cleanup_push(unlock_it, &lock);
  atomic_store(&ran, 1);
  for (;;) pthread_cond_wait(&cond, &lock);
  pthread_cleanup_pop(1);
  return NULL;
}

static int cancel_in_wait(void) {
  pthread_t t;
  pthread_create(&t, NULL, wait_for_ever, NULL);
  // Once the waiter is inside its wait, the mutex is free to take.
  for (;;) {
    pthread_mutex_lock(&lock);
    const int waiting = atomic_load(&ran);
    pthread_mutex_unlock(&lock);
    if (waiting) break;
    sched_yield();
  }
  pthread_cancel(t);
  void* result = NULL;
  pthread_join(t, &result);
  const int free_now = pthread_mutex_trylock(&lock) == 0;
  printf("join: %s, mutex free: %s\n", result == PTHREAD_CANCELED ? "cancelled" : "returned",
         free_now ? "yes" : "no");
  return 0;
}

static pthread_t main_thread;
static atomic_int joiner_tid;

static void* join_main(void* unused) {
  (void)unused;
  atomic_store(&joiner_tid, (int)gettid());
  pthread_join(main_thread, NULL);
  return NULL;
}

static int cancel_joiner(void) {
  main_thread = pthread_self();
  pthread_t joiner;
  pthread_create(&joiner, NULL, join_main, NULL);
  while (atomic_load(&joiner_tid) == 0 || !in_futex(atomic_load(&joiner_tid))) sched_yield();
  pthread_cancel(joiner);
  void* result = NULL;
  const int joined = pthread_join(joiner, &result);
  printf("join %d: %s\n", joined, result == PTHREAD_CANCELED ? "cancelled" : "returned");
  return 0;
}

static sem_t never_posted;
static atomic_int sem_waiter_tid;

static void* wait_for_a_post(void* unused) {
  (void)unused;
  atomic_store(&sem_waiter_tid, (int)gettid());
  sem_wait(&never_posted);
  return NULL;
}

static int cancel_in_sem_wait(void) {
  sem_init(&never_posted, 0, 0);
  pthread_t waiter;
  pthread_create(&waiter, NULL, wait_for_a_post, NULL);
  while (atomic_load(&sem_waiter_tid) == 0 || !in_futex(atomic_load(&sem_waiter_tid)))
    sched_yield();
  pthread_cancel(waiter);
  void* result = NULL;
  const int joined = pthread_join(waiter, &result);
  printf("join %d: %s\n", joined, result == PTHREAD_CANCELED ? "cancelled" : "returned");
  return 0;
}

static void* nothing(void* unused) {
  (void)unused;
  return NULL;
}

static int errno_kept(void) {
  const char* names[] = {"lock", "unlock", "signal", "broadcast", "create", "join", "trylock"};
  int kept[7];
  pthread_t t;
  errno = 1234;
  pthread_mutex_lock(&lock);
  kept[0] = errno == 1234;
  errno = 1234;
  pthread_mutex_unlock(&lock);
  kept[1] = errno == 1234;
  errno = 1234;
  pthread_cond_signal(&cond);
  kept[2] = errno == 1234;
  errno = 1234;
  pthread_cond_broadcast(&cond);
  kept[3] = errno == 1234;
  errno = 1234;
  pthread_create(&t, NULL, nothing, NULL);
  kept[4] = errno;
  errno = 1234;
  pthread_join(t, NULL);
  kept[5] = errno == 1234;
  errno = 1234;
  if (pthread_mutex_trylock(&lock) == 0) pthread_mutex_unlock(&lock);
  kept[6] = errno == 1234;
  for (int i = 0; i < 7; ++i) {
    if (i == 4) {
      printf("%s: errno %d\n", names[i], kept[i]);  // whatever the C library leaves
    } else {
      printf("%s: errno %s\n", names[i], kept[i] ? "kept" : "changed");
    }
  }
  return 0;
}

static void* lock_pairs(void* unused) {
  (void)unused;
  for (long i = 0; i < pairs_per_thread; ++i) {
    pthread_mutex_lock(&lock);
    pthread_mutex_unlock(&lock);
  }
  return NULL;
}

static void two_threads_of_pairs(long pairs) {
  pairs_per_thread = pairs;
  pthread_t a, b;
  pthread_create(&a, NULL, lock_pairs, NULL);
  pthread_create(&b, NULL, lock_pairs, NULL);
  pthread_join(a, NULL);
  pthread_join(b, NULL);
}

static int closed_streams(void) {
  close(0);
  close(1);
  execl("/proc/self/exe", "hostile", "closed_streams_child", (char*)NULL);
  return 127;
}

static int closed_streams_child(void) {
  two_threads_of_pairs(1000);
  char byte = 0;
  const ssize_t got = read(0, &byte, 1);
  const int read_error = errno;
  const ssize_t put = write(1, "x", 1);
  const int write_error = errno;
  fprintf(stderr, "read(0): %zd %s\nwrite(1): %zd %s\n", got, strerror(read_error), put,
          strerror(write_error));
  return 0;
}

static void close_above_standard_streams(void) {
  DIR* dir = opendir("/proc/self/fd");
  int fds[256];
  int count = 0;
  const struct dirent* entry;
  while (dir != NULL && (entry = readdir(dir)) != NULL && count < 256) {
    const int fd = atoi(entry->d_name);
    if (fd > 2 && fd != dirfd(dir)) fds[count++] = fd;
  }
  if (dir != NULL) closedir(dir);
  for (int i = 0; i < count; ++i) close(fds[i]);
}

static long file_size(const char* path) {
  struct stat info;
  return stat(path, &info) == 0 ? (long)info.st_size : -1;
}

static int own_file(int flags) {
  close_above_standard_streams();
  const int fd = open("own_file", flags | O_CREAT | O_TRUNC, 0600);
  if (write(fd, "forty bytes of the program's own data..\n", 40) != 40) return 1;
  two_threads_of_pairs(10000);
  close(fd);
  printf("own file: %ld bytes\n", file_size("own_file"));
  return 0;
}

static int dup2_log(void) {
  const int fd = open("log", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  dup2(fd, 2);
  dup2(fd, 3);
  if (fd != 2 && fd != 3) close(fd);
  fprintf(stderr, "one line of the program's log\n");
  two_threads_of_pairs(10000);
  printf("log: %ld bytes\n", file_size("log"));
  return 0;
}

static int open_descriptors(void) {
  DIR* dir = opendir("/proc/self/fd");
  int count = 0;
  while (dir != NULL && readdir(dir) != NULL) ++count;
  if (dir != NULL) closedir(dir);
  return count - 3;  // ".", ".." and the listing's own
}

static long resident_kib(void) {
  FILE* status = fopen("/proc/self/status", "r");
  char line[256];
  long kib = -1;
  while (status != NULL && fgets(line, sizeof line, status) != NULL) {
    if (strncmp(line, "VmRSS:", 6) == 0) kib = atol(line + 6);
  }
  if (status != NULL) fclose(status);
  return kib;
}

static void* one_pair(void* unused) {
  (void)unused;
  pthread_mutex_lock(&lock);
  pthread_mutex_unlock(&lock);
  return NULL;
}

static void threads_one_after_another(long count) {
  for (long i = 0; i < count; ++i) {
    pthread_t t;
    pthread_create(&t, NULL, one_pair, NULL);
    pthread_join(t, NULL);
  }
}

static int threads_in_turn(void) {
  threads_one_after_another(1100);
  printf("open descriptors: %d\nresident under 64 MiB: %s\n", open_descriptors(),
         resident_kib() < 64 * 1024 ? "yes" : "no");
  return 0;
}

static int nofile_limit(void) {
  const struct rlimit limit = {16, 16};
  setrlimit(RLIMIT_NOFILE, &limit);
  threads_one_after_another(12);
  int opened = 0;
  for (int i = 0; i < 8; ++i) opened += open("/dev/null", O_RDONLY) >= 0;
  printf("opened %d of 8\n", opened);
  return 0;
}

static int file_size_limit(void) {
  const struct rlimit limit = {1 << 20, 1 << 20};
  setrlimit(RLIMIT_FSIZE, &limit);
  two_threads_of_pairs(10000);
  printf("done\n");
  return 0;
}

static int fork_children(long count) {
  for (long i = 0; i < count; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      pthread_mutex_lock(&lock);
      pthread_mutex_unlock(&lock);
      _exit(0);
    }
    waitpid(child, NULL, 0);
  }
  printf("done\n");
  return 0;
}

static atomic_int woken;
static int go;

static void* wait_for_go(void* unused) {
  (void)unused;
  pthread_mutex_lock(&lock);
  while (!go) pthread_cond_wait(&cond, &lock);
  pthread_mutex_unlock(&lock);
  atomic_fetch_add(&woken, 1);
  return NULL;
}

static void* wake_later(void* unused) {
  (void)unused;
  const struct timespec pause = {1, 500000000};
  nanosleep(&pause, NULL);
  pthread_mutex_lock(&lock);
  go = 1;
  pthread_cond_broadcast(&cond);
  pthread_mutex_unlock(&lock);
  return NULL;
}

static int many_waiters(long count) {
  pthread_t* threads = calloc((size_t)count + 1, sizeof(pthread_t));
  for (long i = 0; i < count; ++i) pthread_create(&threads[i], NULL, wait_for_go, NULL);
  pthread_create(&threads[count], NULL, wake_later, NULL);
  for (long i = 0; i <= count; ++i) pthread_join(threads[i], NULL);
  printf("woke %d\n", atomic_load(&woken));
  free(threads);
  return 0;
}

// A file of the trace directory, as the environment names it.
static void trace_file(char* out, size_t size, const char* name) {
  const char* dir = getenv("PTK_TRACE_DIR");
  snprintf(out, size, "%s/%s", dir != NULL ? dir : ".", name);
}

static int fifo_control(void) {
  two_threads_of_pairs(100);
  char path[8192];
  trace_file(path, sizeof path, "control");
  if (getenv("PTK_TRACE_DIR") != NULL) {
    unlink(path);
    mkfifo(path, 0600);
  }
  printf("done\n");
  return 0;
}

static int huge_trace_file(void) {
  two_threads_of_pairs(100);
  char path[8192];
  const char* dir = getenv("PTK_TRACE_DIR");
  if (dir != NULL) {
    DIR* listing = opendir(dir);
    const struct dirent* entry;
    while (listing != NULL && (entry = readdir(listing)) != NULL) {
      if (entry->d_name[0] != 'p') continue;
      snprintf(path, sizeof path, "%s/%s", dir, entry->d_name);
      DIR* image = opendir(path);
      const struct dirent* file;
      while (image != NULL && (file = readdir(image)) != NULL) {
        if (file->d_name[0] != 't' && strcmp(file->d_name, "segments") != 0) continue;
        snprintf(path, sizeof path, "%s/%s/%s", dir, entry->d_name, file->d_name);
        if (truncate(path, (off_t)1 << 40) != 0) perror("truncate");
      }
      if (image != NULL) closedir(image);
    }
    if (listing != NULL) closedir(listing);
  }
  printf("done\n");
  return 0;
}

static int term_parent(void) {
  two_threads_of_pairs(1000);
  printf("done\n");
  fflush(stdout);
  kill(getppid(), SIGTERM);
  return 0;
}

static _Noreturn void pid_then_block(void) {
  const char* pid_file = getenv("HOSTILE_PID_FILE");
  FILE* out = pid_file != NULL ? fopen(pid_file, "w") : NULL;
  if (out != NULL) {
    fprintf(out, "%d\n", (int)getpid());
    fclose(out);
  }
  pthread_mutex_lock(&lock);
  for (;;) pthread_cond_wait(&cond, &lock);
}

int main(int argc, char** argv) {
  const char* shape = argc > 1 ? argv[1] : "";
  const long n = argc > 2 ? atol(argv[2]) : 0;
  if (strcmp(shape, "cancel_at_start") == 0) return cancel_at_start();
  if (strcmp(shape, "cancel_in_wait") == 0) return cancel_in_wait();
  if (strcmp(shape, "errno_kept") == 0) return errno_kept();
  if (strcmp(shape, "cancel_joiner") == 0) return cancel_joiner();
  if (strcmp(shape, "cancel_in_sem_wait") == 0) return cancel_in_sem_wait();
  if (strcmp(shape, "closed_streams") == 0) return closed_streams();
  if (strcmp(shape, "closed_streams_child") == 0) return closed_streams_child();
  if (strcmp(shape, "own_file_rw") == 0) return own_file(O_RDWR);
  if (strcmp(shape, "own_file_append") == 0) return own_file(O_WRONLY | O_APPEND);
  if (strcmp(shape, "dup2_log") == 0) return dup2_log();
  if (strcmp(shape, "threads_in_turn") == 0) return threads_in_turn();
  if (strcmp(shape, "nofile_limit") == 0) return nofile_limit();
  if (strcmp(shape, "file_size_limit") == 0) return file_size_limit();
  if (strcmp(shape, "events") == 0) {
    two_threads_of_pairs(n);
    printf("done\n");
    return 0;
  }
  if (strcmp(shape, "chdir_then_events") == 0) {
    if (chdir("/") != 0) return 1;
    two_threads_of_pairs(n);
    printf("done\n");
    return 0;
  }
  if (strcmp(shape, "thread_events") == 0) {
    threads_one_after_another(n);
    printf("done\n");
    return 0;
  }
  if (strcmp(shape, "fork_children") == 0) return fork_children(n);
  if (strcmp(shape, "many_waiters") == 0) return many_waiters(n);
  if (strcmp(shape, "fifo_control") == 0) return fifo_control();
  if (strcmp(shape, "huge_trace_file") == 0) return huge_trace_file();
  if (strcmp(shape, "term_parent") == 0) return term_parent();
  if (strcmp(shape, "pid_then_block") == 0) pid_then_block();
  fprintf(stderr, "unknown shape %s\n", shape);
  return 2;
}
