// The C++ library's synchronisation under the tracer: std::mutex and std::condition_variable go
// through the interposed pthread calls.
//
//   condition_variable  Consumer (a std::thread) waits on ready_cv; main notifies it once
//                       Consumer is blocked (seen in /proc, never by sleeping)
//   after_exec          locks counter_lock once: what shapes fork_exec runs after its exec
//   bounded_queue N     two producers put N numbers each into a queue of four, which two
//                       consumers empty: std::mutex, two std::condition_variable, lock_guard and
//                       unique_lock; prints nothing
//   latch               Latcher (a std::thread) waits on the std::latch go, which main counts
//                       down once Latcher is blocked: futex calls through syscall()
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <mutex>
#include <thread>

std::mutex counter_lock;
std::condition_variable ready_cv;
bool ready = false;
std::atomic<int> consumer_tid{0};

namespace {

bool in_futex(int tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", tid);
  const int fd = open(path, O_RDONLY);
  if (fd < 0) return false;
  char text[32] = {};
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  return n > 0 && std::strncmp(text, "202 ", 4) == 0;  // SYS_futex on x86-64
}

void Consumer() {
  std::unique_lock<std::mutex> hold(counter_lock);
  consumer_tid = static_cast<int>(syscall(SYS_gettid));
  ready_cv.wait(hold, [] { return ready; });
}

int condition_variable() {
  std::thread consumer(Consumer);
  while (consumer_tid == 0) sched_yield();
  while (!in_futex(consumer_tid)) sched_yield();
  {
    std::lock_guard<std::mutex> hold(counter_lock);
    ready = true;
  }
  ready_cv.notify_one();
  consumer.join();
  return 0;
}

// A queue of at most four, with a lock and two conditions.
class BoundedQueue {
 public:
  void push(int value) {
    std::unique_lock<std::mutex> hold(lock_);
    not_full_.wait(hold, [this] { return count_ < 4; });
    items_[(first_ + count_++) % 4] = value;
    not_empty_.notify_one();
  }
  int pop() {
    std::unique_lock<std::mutex> hold(lock_);
    not_empty_.wait(hold, [this] { return count_ > 0; });
    const int value = items_[first_];
    first_ = (first_ + 1) % 4;
    --count_;
    not_full_.notify_one();
    return value;
  }
  int size() {
    std::lock_guard<std::mutex> hold(lock_);
    return count_;
  }

 private:
  std::mutex lock_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  int items_[4] = {};
  int first_ = 0;
  int count_ = 0;
};

BoundedQueue queue;
int items_each = 0;

void Producer() {
  for (int i = 0; i < items_each; ++i) queue.push(i);
}

void QueueConsumer() {
  for (int i = 0; i < items_each; ++i) queue.pop();
}

int bounded_queue(int items) {
  items_each = items;
  std::thread producers[] = {std::thread(Producer), std::thread(Producer)};
  std::thread consumers[] = {std::thread(QueueConsumer), std::thread(QueueConsumer)};
  for (std::thread& t : producers) t.join();
  for (std::thread& t : consumers) t.join();
  return queue.size();
}

}  // namespace

std::latch go{1};
std::atomic<int> latcher_tid{0};

void Latcher() {
  latcher_tid = static_cast<int>(syscall(SYS_gettid));
  go.wait();
}

int latch() {
  std::thread latcher(Latcher);
  while (latcher_tid == 0) sched_yield();
  while (!in_futex(latcher_tid)) sched_yield();
  go.count_down();
  latcher.join();
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "latch") == 0) return latch();
  if (argc > 1 && std::strcmp(argv[1], "condition_variable") == 0) return condition_variable();
  if (argc > 2 && std::strcmp(argv[1], "bounded_queue") == 0)
    return bounded_queue(std::atoi(argv[2]));
  if (argc > 1 && std::strcmp(argv[1], "after_exec") == 0) {
    std::lock_guard<std::mutex> hold(counter_lock);
    return 0;
  }
  std::fprintf(stderr, "usage: %s condition_variable|bounded_queue|after_exec\n", argv[0]);
  return 2;
}
