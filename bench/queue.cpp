// A bounded queue on std::mutex and std::condition_variable: one producer puts N numbers into a
// queue of 64, one consumer takes them; prints their sum. (bench/real_programs_bench.py: a
// program whose every operation is a lock, traced whole.)
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 1000000;
  std::mutex lock;
  std::condition_variable not_empty, not_full;
  std::deque<long> queue;
  long sum = 0;
  std::thread consumer([&] {
    for (long i = 0; i < n; ++i) {
      std::unique_lock<std::mutex> hold(lock);
      not_empty.wait(hold, [&] { return !queue.empty(); });
      sum += queue.front();
      queue.pop_front();
      not_full.notify_one();
    }
  });
  for (long i = 0; i < n; ++i) {
    std::unique_lock<std::mutex> hold(lock);
    not_full.wait(hold, [&] { return queue.size() < 64; });
    queue.push_back(i);
    not_empty.notify_one();
  }
  consumer.join();
  std::printf("%ld\n", sum);
  return 0;
}
