// Where a CPython 3.11 program waits, in its own Python code: the interpreter's frames of the
// calling thread, read as a debugger reads them, without the interpreter's help and without its
// lock. A thread reads only its own frames, while it is inside a C call (a semaphore wait),
// when they cannot change. Every read goes through the kernel (process_vm_readv), so that a
// wrong guess about a layout fails instead of faulting; each object is checked to be of the
// type it should be before it is believed. Another interpreter, another version, or a process
// that is no interpreter: nothing is read and nothing is written.
//
// What is written, before the call it belongs to (trace_format.hpp): a python_code record per
// code object the thread has not described yet, then one python_site.
#ifndef PTHREAD_KIT_SYNC_TRACE_PRELOAD_PYTHON_HPP
#define PTHREAD_KIT_SYNC_TRACE_PRELOAD_PYTHON_HPP

namespace ptk_preload::python {

// Looks the interpreter's functions and types up, with the C library's functions (resolve()),
// so that no lookup is made later, inside a wait.
void find_interpreter();

// Writes the calling thread's Python site, when the program is CPython 3.11 and the thread runs
// Python code.
void note_site();

}  // namespace ptk_preload::python

#endif
