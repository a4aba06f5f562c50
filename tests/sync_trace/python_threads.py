# A small threading program with one wait of each kind, for the tracer's tests. An order between
# threads is never made by sleeping: a thread that must be blocked before another acts is
# waited for until the kernel shows it inside a semaphore's wait: an untimed FUTEX_WAIT_BITSET
# (the interpreter's own waits for its lock have a deadline, and its mutexes use FUTEX_WAIT).
#
#   consumer  waits on items (Queue.get) until main puts one, then meets main at start
#             (Barrier.wait: one of the two waits), then waits on ready (Condition.wait) until
#             main notifies it; main then joins it (it may have ended already)
#   finisher  returns once main is blocked joining it (Thread.join)
import os
import queue
import threading

FUTEX = "202"  # the futex system call on x86-64
WAIT_BITSET_PRIVATE = 0x89
CLOCK_REALTIME = 0x100


def in_semaphore_wait(native_id):
    with open(f"/proc/self/task/{native_id}/syscall") as status:
        fields = status.read().split()
    return (len(fields) > 4 and fields[0] == FUTEX and int(fields[2], 16) & ~CLOCK_REALTIME == WAIT_BITSET_PRIVATE
            and int(fields[4], 16) == 0)


def wait_until_blocked(native_id):
    while not in_semaphore_wait(native_id):
        os.sched_yield()


items = queue.Queue()
start = threading.Barrier(2)
ready = threading.Condition()
state = {"ready": False}
native = {}


def consumer():
    native["consumer"] = threading.get_native_id()
    item = items.get()
    start.wait()
    with ready:
        while not state["ready"]:
            ready.wait()
    print("consumer got", item)


def finisher(main_id):
    wait_until_blocked(main_id)


def main():
    worker = threading.Thread(target=consumer)
    worker.start()
    while "consumer" not in native:
        os.sched_yield()
    wait_until_blocked(native["consumer"])
    items.put(42)
    start.wait()
    wait_until_blocked(native["consumer"])
    with ready:
        state["ready"] = True
        ready.notify()
    worker.join()
    last = threading.Thread(target=finisher, args=(threading.get_native_id(),))
    last.start()
    last.join()


main()
