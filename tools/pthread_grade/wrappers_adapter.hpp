// The checked wrappers as the probe (wrappers_probe.cpp) reaches them: plain functions on opaque
// records, defined in wrappers_adapter.cpp, the one unit that includes the wrappers' header
// (3_race/checked_sync.hpp, the kit's or a learner's). So whatever that header defines or
// redefines (a macro, a record's layout) stays in that unit, and the probe's own code, which
// says what happened, is never compiled with it.
#ifndef PTHREAD_KIT_TOOLS_PTHREAD_GRADE_WRAPPERS_ADAPTER_HPP
#define PTHREAD_KIT_TOOLS_PTHREAD_GRADE_WRAPPERS_ADAPTER_HPP

#include <pthread.h>

#include <cstddef>

extern "C" {
std::size_t ptk_lock_size();
std::size_t ptk_condition_size();
// The platform mutex or condition inside a record.
pthread_mutex_t* ptk_lock_mutex(void* lock);
pthread_cond_t* ptk_condition_cond(void* condition);
void ptk_lock_init(void* lock);
void ptk_lock_acquire(void* lock);
void ptk_lock_release(void* lock);
void ptk_cond_init(void* condition);
void ptk_cond_wait(void* condition, void* lock);
void ptk_cond_signal(void* condition, void* lock);
void ptk_cond_broadcast(void* condition, void* lock);
// The fatal check by the kit's own name (the kit's test of its wrappers only).
void ptk_checked_sync_assert(int satisfied, const char* message);
}

#endif
