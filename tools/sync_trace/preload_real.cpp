/*
 * Fills one table of function pointers by name lookup, then raises a flag that lets later calls
 * return at once. Control runs through resolve(): the two lookup helpers write the slots, the
 * Python lookups follow, and the flag is stored last. A caller must have been through resolve()
 * before it calls through a slot.
 */
#include "preload_real.hpp"

#include <dlfcn.h>

#include <atomic>

#include "preload_python.hpp"

namespace ptk_preload {

// Static storage, so every slot is null until resolve() writes it.
RealFunctions real;

namespace {

std::atomic<bool> resolved{false};

template <typename Fn>
void find(Fn& slot, const char* name) {
  // RTLD_NEXT searches only the objects loaded after this one; a default search could return the
  // tracer's own function of that name, which would then call itself.
  slot = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

template <typename Fn>
void find_cond(Fn& slot, const char* name) {
  // Null where the C library has no such version, as on architectures whose glibc symbols start at
  // a later one; the plain lookup then serves.
  void* found = dlvsym(RTLD_NEXT, name, "GLIBC_2.3.2");
  slot = reinterpret_cast<Fn>(found != nullptr ? found : dlsym(RTLD_NEXT, name));
}

}  // namespace

void resolve() {
  if (resolved.load(std::memory_order_acquire)) return;
  find(real.mutex_lock, "pthread_mutex_lock");
  find(real.mutex_trylock, "pthread_mutex_trylock");
  find(real.mutex_unlock, "pthread_mutex_unlock");
  find(real.mutex_timedlock, "pthread_mutex_timedlock");
  find(real.mutex_clocklock, "pthread_mutex_clocklock");
  find(real.mutex_destroy, "pthread_mutex_destroy");
  find_cond(real.cond_wait, "pthread_cond_wait");
  find_cond(real.cond_timedwait, "pthread_cond_timedwait");
  // A later addition to glibc, with no old version to avoid, so the plain lookup is enough.
  find(real.cond_clockwait, "pthread_cond_clockwait");
  find_cond(real.cond_signal, "pthread_cond_signal");
  find_cond(real.cond_broadcast, "pthread_cond_broadcast");
  find_cond(real.cond_destroy, "pthread_cond_destroy");
  find(real.barrier_init, "pthread_barrier_init");
  find(real.barrier_wait, "pthread_barrier_wait");
  find(real.create, "pthread_create");
  find(real.join, "pthread_join");
  find(real.timedjoin, "pthread_timedjoin_np");
  find(real.clockjoin, "pthread_clockjoin_np");
  find(real.tryjoin, "pthread_tryjoin_np");
  find(real.detach, "pthread_detach");
  find(real.exit, "pthread_exit");
  find(real.waitpid, "waitpid");
  find(real.wait, "wait");
  find(real.wait4, "wait4");
  find(real.sched_yield, "sched_yield");
  find(real.nanosleep, "nanosleep");
  find(real.clock_nanosleep, "clock_nanosleep");
  find(real.usleep, "usleep");
  find(real.sleep, "sleep");
  find(real.setname, "pthread_setname_np");
  find(real.prctl, "prctl");
  find(real.rwlock_rdlock, "pthread_rwlock_rdlock");
  find(real.rwlock_wrlock, "pthread_rwlock_wrlock");
  find(real.rwlock_tryrdlock, "pthread_rwlock_tryrdlock");
  find(real.rwlock_trywrlock, "pthread_rwlock_trywrlock");
  find(real.rwlock_timedrdlock, "pthread_rwlock_timedrdlock");
  find(real.rwlock_timedwrlock, "pthread_rwlock_timedwrlock");
  find(real.rwlock_clockrdlock, "pthread_rwlock_clockrdlock");
  find(real.rwlock_clockwrlock, "pthread_rwlock_clockwrlock");
  find(real.rwlock_unlock, "pthread_rwlock_unlock");
  find(real.sem_init, "sem_init");
  find(real.sem_open, "sem_open");
  find(real.sem_wait, "sem_wait");
  find(real.sem_trywait, "sem_trywait");
  find(real.sem_timedwait, "sem_timedwait");
  find(real.sem_clockwait, "sem_clockwait");
  find(real.sem_post, "sem_post");
  find(real.sem_getvalue, "sem_getvalue");
  find(real.once, "pthread_once");
  find(real.spin_lock, "pthread_spin_lock");
  find(real.spin_trylock, "pthread_spin_trylock");
  find(real.spin_unlock, "pthread_spin_unlock");
  // Comes before the flag is set: is_python() keeps its first answer, so a thread let through
  // earlier could settle on "no" for good.
  python::find_interpreter();
  // Pairs with the acquire load above: a thread that reads true also sees every pointer stored
  // before it.
  resolved.store(true, std::memory_order_release);
}

}  // namespace ptk_preload
