// The live state of the image, in its ProcessBlock, for sync_trace to read while the program
// runs (--status, --hang) or after it was killed:
// - each thread's blocking call in progress (what, on which object, since when, from where);
// - each mutex's owner (a tid) and how many times it holds it, so that a recursive mutex
//   locked twice and unlocked once is still held; an unlock that fails leaves the owner as it
//   was; EOWNERDEAD is an acquisition;
// - each read-write lock's writer (as a mutex's owner) and how many read locks are held;
// - each condition's waiters, and those of them no signal or broadcast has woken yet.
// Each thread writes its own slot; a mutex's owner changes only from the thread that holds the
// mutex: after it took it (note_acquired), and before it gives it up (note_released, called
// while the mutex is still held, and undone by note_acquired when the unlock fails), so that
// no two threads ever write it at once and plain stores suffice. Objects past kMaxObjects are
// not followed.
#ifndef PTHREAD_KIT_SYNC_TRACE_PRELOAD_LIVE_HPP
#define PTHREAD_KIT_SYNC_TRACE_PRELOAD_LIVE_HPP

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>

#include <cstdint>

#include "preload_thread.hpp"
#include "trace_format.hpp"

namespace ptk_preload {

// A mutex's entry in the owner table, looked up once per call (nullptr: the table is full).
sync_trace::ObjectSlot* mutex_slot(const pthread_mutex_t* mutex);

// Who holds the mutex now as far as the tracer knows (a tid, 0 none): its own table, else the
// C library's record in the mutex (a process-shared mutex held by another process, or one
// locked before the tracer started).
uint32_t holder_tid(const pthread_mutex_t* mutex, const sync_trace::ObjectSlot* slot);
inline uint32_t holder_tid(const pthread_mutex_t* mutex) {
  return holder_tid(mutex, mutex_slot(mutex));
}
// Whether a request by this thread finds the mutex held by another thread.
inline bool held_by_another(uint32_t holder) {
  return holder != 0 && holder != static_cast<uint32_t>(self.tid);
}
// A lock call that returned `result` took the mutex (0, or EOWNERDEAD: the owner died).
inline bool took_mutex(int result) {
  return result == 0 || result == EOWNERDEAD;
}

void note_acquired(sync_trace::ObjectSlot* slot);
void note_released(sync_trace::ObjectSlot* slot);
inline void note_acquired(const pthread_mutex_t* mutex) {
  note_acquired(mutex_slot(mutex));
}
inline void note_released(const pthread_mutex_t* mutex) {
  note_released(mutex_slot(mutex));
}

// A read-write lock's entry in the table (nullptr: the table is full), its writer as far as the
// tracer knows (a tid, 0 none: its table, else the C library's record in the lock), and its
// read and write holds. A reader's hold is counted, not named: the history names the readers.
sync_trace::ObjectSlot* rwlock_slot(const pthread_rwlock_t* rwlock);
uint32_t rwlock_writer(const pthread_rwlock_t* rwlock, const sync_trace::ObjectSlot* slot);
void note_read_acquired(sync_trace::ObjectSlot* slot);
// An unlock: of this thread's write lock when it is the writer, else of one of its read locks.
void note_rwlock_released(sync_trace::ObjectSlot* slot);

void add_waiter(const pthread_cond_t* cond);
void remove_waiter(const pthread_cond_t* cond);
uint32_t unwoken_waiters(const pthread_cond_t* cond);
void note_wake(const pthread_cond_t* cond, bool all);

// Whether the object is process-shared, as the C library marks it.
inline bool shared(const pthread_mutex_t* mutex) {
  return (__atomic_load_n(&mutex->__data.__kind, __ATOMIC_RELAXED) & 128) != 0;  // PSHARED bit
}
bool shared(const pthread_cond_t* cond);
bool shared(const pthread_barrier_t* barrier);
bool shared(const pthread_rwlock_t* rwlock);
bool shared(const sem_t* sem);

// The fork child's owners: the parent's, with the forking thread's tid changed to the child's.
void copy_owners(const sync_trace::ProcessBlock& parent, int parent_tid, int child_tid);

// The calling thread's blocking call in progress (`timed`: one with a deadline), and its end.
void begin_blocking(sync_trace::EventType call, uint64_t object, uint64_t other, uint64_t since,
                    void* caller, uint16_t flags = 0, bool timed = false);
void end_blocking();

}  // namespace ptk_preload

#endif
