// A barrier of the exercise's interface as the property suite's program (barrier_check_main.cpp)
// reaches it: two plain functions, defined in barrier_adapter.cpp, the one unit that includes the
// barrier's header (2_barrier/barrier.hpp, the kit's or a learner's), so that nothing that
// header defines or redefines reaches the code that checks the barrier and says what it saw.
#ifndef PTHREAD_KIT_TOOLS_PTHREAD_GRADE_BARRIER_ADAPTER_HPP
#define PTHREAD_KIT_TOOLS_PTHREAD_GRADE_BARRIER_ADAPTER_HPP

extern "C" {
// A barrier set up for `participants`, never freed.
void* ptk_make_barrier(int participants);
void ptk_wait_barrier(void* barrier);
}

#endif
