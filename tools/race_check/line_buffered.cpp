// libptk_line_buffered.so: race_check preloads it into the program under test so that the
// program's standard output is line-buffered, as on a terminal, rather than fully buffered, as on
// race_check's pipe: what a run printed before it was stopped at its timeout, or before it
// crashed, reaches race_check instead of dying in the program's stdio buffer. It changes only
// when stdout's bytes are written, not which: the buffer is set before main runs, and a program
// that sets its own buffering later keeps its choice. It uses no C++ library (the linker then
// leaves libstdc++ out): it costs a run one small object to map.
#include <stdio.h>

namespace {

__attribute__((constructor)) void make_stdout_line_buffered() {
  setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

}  // namespace
