// Names for the objects of an image that are not globals (on the heap or a stack), the same in
// every run of the same program:
// - by the struct they are a member of, as the functions that use them point to it: of the
//   structs those functions' parameters and variables point to, the one whose members explain
//   the most of the image's objects at one base address ("race.winner_lock"); an instance
//   found inside another named one takes its path ("race.barrier_time.lock");
// - else by their kind and the first, in source order, of the call sites that used them
//   ("mutex#1 at bank.c:17"), not by which use came first, which threads decide;
// and where several objects get one name, by their rank in address order ("account.lock#2"),
// the order they were allocated in for a program that allocates them in one order.
// Pure logic on what the namer read from the debug information, so that it is tested alone.
#ifndef PTHREAD_KIT_SYNC_TRACE_HEAP_NAMES_HPP
#define PTHREAD_KIT_SYNC_TRACE_HEAP_NAMES_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "naming.hpp"
#include "trace_model.hpp"

namespace sync_trace {

struct HeapObject {
  uint64_t address = 0;
  ObjectKind kind = ObjectKind::mutex;
  std::vector<std::string> sites;  // the call sites that used it, as short names ("a.c:12")
  std::vector<ImageNamer::PointedStruct> structs;  // what the functions of those sites point to
};

// One name per object, in the same order.
std::vector<std::string> heap_names(const std::vector<HeapObject>& objects);

// "mutex", "cond", "barrier", "thread".
const char* kind_word(ObjectKind kind);

}  // namespace sync_trace

#endif
