#include "tools/pthread_grade/wrappers_adapter.hpp"

#include "checked_sync.hpp"

extern "C" {
std::size_t ptk_lock_size() {
  return sizeof(lock);
}
std::size_t ptk_condition_size() {
  return sizeof(condition);
}
pthread_mutex_t* ptk_lock_mutex(void* l) {
  return &static_cast<lock*>(l)->mutex;
}
pthread_cond_t* ptk_condition_cond(void* c) {
  return &static_cast<condition*>(c)->cond;
}
void ptk_lock_init(void* l) {
  lock_init(static_cast<lock*>(l));
}
void ptk_lock_acquire(void* l) {
  lock_acquire(static_cast<lock*>(l));
}
void ptk_lock_release(void* l) {
  lock_release(static_cast<lock*>(l));
}
void ptk_cond_init(void* c) {
  cond_init(static_cast<condition*>(c));
}
void ptk_cond_wait(void* c, void* l) {
  cond_wait(static_cast<condition*>(c), static_cast<lock*>(l));
}
void ptk_cond_signal(void* c, void* l) {
  cond_signal(static_cast<condition*>(c), static_cast<lock*>(l));
}
void ptk_cond_broadcast(void* c, void* l) {
  cond_broadcast(static_cast<condition*>(c), static_cast<lock*>(l));
}
#ifdef WRAPPERS_PROBE_ASSERT_CASES
void ptk_checked_sync_assert(int satisfied, const char* message) {
  checked_sync_assert(satisfied, message);
}
#endif
}
