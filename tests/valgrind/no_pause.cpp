// Loaded with LD_PRELOAD so that lock_counters' final 10000-second pause returns at once and the
// program ends normally under valgrind, which reports its findings at exit.
extern "C" unsigned sleep(unsigned) { return 0; }
