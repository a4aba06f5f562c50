// The seccomp filter of every box, made with libseccomp: every system call is allowed but those
// no exercise, compiler or tracer needs and that reach past the box or into another process,
// which fail with EPERM:
// - other processes' memory and execution: ptrace, process_vm_readv/writev, kcmp,
//   pidfd_getfd, process_madvise;
// - mounts and namespaces: mount, umount2, pivot_root, chroot, the new mount API, unshare,
//   setns, and clone with a namespace flag (clone3 fails with ENOSYS, so the C library falls
//   back to clone, whose flags the filter can see);
// - the kernel's keys, BPF, perf events, personality, userfaultfd, io_uring, file handles,
//   modules, kexec, reboot, swap, accounting, quotas, the clock and the kernel's log;
// - typing into a terminal (ioctl TIOCSTI, TIOCLINUX).
// Calls of another architecture (i386, x32) end the process: they would pass the filter by
// another number.
#ifndef PTHREAD_KIT_TOOLS_BOX_SECCOMP_FILTER_HPP
#define PTHREAD_KIT_TOOLS_BOX_SECCOMP_FILTER_HPP

#include <string>
#include <vector>

namespace ptk_box {

// The names of the calls refused (the clone flags and ioctls apart).
const std::vector<std::string>& refused_calls();

// A descriptor (not close-on-exec, at offset 0) of the compiled filter, as bubblewrap's
// --seccomp reads it; -1 with `error`.
int seccomp_filter_fd(std::string& error);

}  // namespace ptk_box

#endif
