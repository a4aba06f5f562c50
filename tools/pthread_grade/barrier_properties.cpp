/*
 * Drives a fixed group of threads through one barrier and looks for one that got out of step.
 * check_in_step starts a thread per participant in InStep::run, which records its marks, waits on
 * the barrier and then calls check to compare the whole group's marks. A slot of marks is written
 * by its own thread alone and read by the others; the verdict is shared under first_lock_ and read
 * out after the joins.
 */
#include "barrier_properties.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pthread_grade {
namespace {

// One participant's marks: its last arrival, its last return, and what it wrote before its last
// arrival (the use's number, mixed with its own so that a stale or foreign value shows).
struct Marks {
  std::atomic<long> arrived{0};
  std::atomic<long> returned{0};
  std::atomic<long> written{0};
};

// The use fills the bits above the low six, so thread 2 in use 3 without a salt gives 3 * 64 + 2 =
// 194. Clearing the salt's top bit keeps the result from turning negative.
long value_for(int thread, long use, uint64_t salt) {
  return static_cast<long>((static_cast<uint64_t>(use) * 64 + static_cast<uint64_t>(thread)) ^
                           (salt & 0x7fffffffffffffffu));
}

class InStep {
 public:
  InStep(const BarrierUnderTest& barrier, int participants,
         const std::function<void(const std::string&)>& first_violation, uint64_t salt)
      : barrier_(barrier),
        marks_(static_cast<std::size_t>(participants)),
        first_violation_(first_violation),
        salt_(salt) {
    under_test_ = barrier.make(participants);
  }

  void run(int me, long uses) {
    Marks& mine = marks_[static_cast<std::size_t>(me)];
    for (long use = 1; use <= uses; ++use) {
      // Both stores come before the wait, so a thread the barrier releases must find them.
      // returned is stored before this thread can arrive again, which is why the others may demand
      // use - 1 of it.
      mine.written.store(value_for(me, use, salt_), std::memory_order_relaxed);
      mine.arrived.store(use, std::memory_order_relaxed);
      barrier_.wait(under_test_);
      check(me, use);
      mine.returned.store(use, std::memory_order_relaxed);
    }
  }

  PropertyResult result() {
    std::lock_guard<std::mutex> hold(first_lock_);
    return result_;
  }

 private:
  void check(int me, long use) {
    for (std::size_t other = 0; other < marks_.size(); ++other) {
      const long arrived = marks_[other].arrived.load(std::memory_order_relaxed);
      const long returned = marks_[other].returned.load(std::memory_order_relaxed);
      const long written = marks_[other].written.load(std::memory_order_relaxed);
      const int them = static_cast<int>(other);
      // Marks may run ahead by one use and no further, since nobody may leave use + 1 before this
      // thread arrives there. In use 5 a working barrier shows arrived 5 or 6 and returned 4 or 5.
      if (arrived < use) {
        fail("use " + std::to_string(use) + ": thread " + std::to_string(me) +
             " returned before thread " + std::to_string(them) + " arrived");
      } else if (returned < use - 1) {
        fail("use " + std::to_string(use) + ": thread " + std::to_string(me) +
             " returned before thread " + std::to_string(them) + " returned from use " +
             std::to_string(use - 1));
      } else if (written != value_for(them, use, salt_) &&
                 written != value_for(them, use + 1, salt_)) {
        // It may have gone on into the next use already, and written for it.
        fail("use " + std::to_string(use) + ": thread " + std::to_string(me) + " read " +
             std::to_string(written) + " where thread " + std::to_string(them) + " wrote " +
             std::to_string(value_for(them, use, salt_)) + " before arriving");
      }
    }
  }

  // Counts each violation but keeps and reports only the first. The callback runs with first_lock_
  // held, so it must not call result().
  void fail(std::string violation) {
    std::lock_guard<std::mutex> hold(first_lock_);
    ++result_.violations;
    if (!result_.passed) return;
    result_.passed = false;
    result_.violation = std::move(violation);
    if (first_violation_) first_violation_(result_.violation);
  }

  BarrierUnderTest barrier_;
  void* under_test_ = nullptr;
  std::vector<Marks> marks_;
  const std::function<void(const std::string&)>& first_violation_;
  std::mutex first_lock_;  // guards result_
  PropertyResult result_;
  uint64_t salt_;
};

}  // namespace

PropertyResult check_in_step(const BarrierUnderTest& barrier, int participants, long uses,
                             const std::function<void(const std::string&)>& first_violation,
                             uint64_t salt) {
  InStep in_step(barrier, participants, first_violation, salt);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(participants));
  for (int me = 0; me < participants; ++me) {
    threads.emplace_back([&in_step, me, uses] { in_step.run(me, uses); });
  }
  // The threads hold a reference to in_step on this stack, so they must end before it does.
  for (std::thread& thread : threads) thread.join();
  return in_step.result();
}

}  // namespace pthread_grade
