#include "seccomp_filter.hpp"

#include <errno.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace ptk_box {

namespace {

struct ContextRelease {
  void operator()(void* context) const { seccomp_release(context); }
};

constexpr unsigned long kNamespaceFlags[] = {CLONE_NEWUSER,   CLONE_NEWNS,  CLONE_NEWPID,
                                             CLONE_NEWNET,    CLONE_NEWIPC, CLONE_NEWUTS,
                                             CLONE_NEWCGROUP, 0x00000080 /* CLONE_NEWTIME */};

bool add(scmp_filter_ctx context, uint32_t action, const char* name, std::string& error,
         unsigned count = 0, const scmp_arg_cmp* comparison = nullptr) {
  const int number = seccomp_syscall_resolve_name(name);
  if (number == __NR_SCMP_ERROR)
    return true;  // unknown to this kernel's headers: nothing to refuse
  const int added = count == 0 ? seccomp_rule_add(context, action, number, 0)
                               : seccomp_rule_add_array(context, action, number, count, comparison);
  if (added != 0) {
    error = std::string("seccomp rule for ") + name + ": " + std::strerror(-added);
    return false;
  }
  return true;
}

}  // namespace

const std::vector<std::string>& refused_calls() {
  static const std::vector<std::string> calls = {"ptrace",
                                                 "process_vm_readv",
                                                 "process_vm_writev",
                                                 "kcmp",
                                                 "pidfd_getfd",
                                                 "process_madvise",
                                                 "mount",
                                                 "umount2",
                                                 "pivot_root",
                                                 "chroot",
                                                 "fsopen",
                                                 "fsconfig",
                                                 "fsmount",
                                                 "fspick",
                                                 "move_mount",
                                                 "open_tree",
                                                 "mount_setattr",
                                                 "unshare",
                                                 "setns",
                                                 "keyctl",
                                                 "add_key",
                                                 "request_key",
                                                 "bpf",
                                                 "perf_event_open",
                                                 "personality",
                                                 "userfaultfd",
                                                 "io_uring_setup",
                                                 "io_uring_enter",
                                                 "io_uring_register",
                                                 "open_by_handle_at",
                                                 "name_to_handle_at",
                                                 "init_module",
                                                 "finit_module",
                                                 "delete_module",
                                                 "kexec_load",
                                                 "kexec_file_load",
                                                 "reboot",
                                                 "swapon",
                                                 "swapoff",
                                                 "acct",
                                                 "quotactl",
                                                 "quotactl_fd",
                                                 "syslog",
                                                 "settimeofday",
                                                 "clock_settime",
                                                 "clock_adjtime",
                                                 "adjtimex",
                                                 "iopl",
                                                 "ioperm",
                                                 "uselib",
                                                 "lookup_dcookie",
                                                 "vhangup",
                                                 "sethostname",
                                                 "setdomainname"};
  return calls;
}

int seccomp_filter_fd(std::string& error) {
  std::unique_ptr<void, ContextRelease> context(seccomp_init(SCMP_ACT_ALLOW));
  if (!context) {
    error = "seccomp_init failed";
    return -1;
  }
  scmp_filter_ctx c = context.get();
  const uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
  for (const std::string& name : refused_calls()) {
    if (!add(c, refuse, name.c_str(), error)) return -1;
  }
  for (const unsigned long flag : kNamespaceFlags) {
    const scmp_arg_cmp flag_set = SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag);
    if (!add(c, refuse, "clone", error, 1, &flag_set)) return -1;
  }
  if (!add(c, SCMP_ACT_ERRNO(ENOSYS), "clone3", error)) return -1;
  for (const unsigned long request :
       {static_cast<unsigned long>(TIOCSTI), static_cast<unsigned long>(TIOCLINUX)}) {
    const scmp_arg_cmp is_request = SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffffu, request);
    if (!add(c, refuse, "ioctl", error, 1, &is_request)) return -1;
  }
  const int fd = memfd_create("ptk_box_seccomp", 0);
  if (fd < 0) {
    error = std::string("memfd_create: ") + std::strerror(errno);
    return -1;
  }
  const int exported = seccomp_export_bpf(c, fd);
  if (exported != 0 || lseek(fd, 0, SEEK_SET) != 0) {
    error = std::string("seccomp_export_bpf: ") + std::strerror(exported != 0 ? -exported : errno);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace ptk_box
