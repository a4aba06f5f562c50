// pthread_grade_jail DIR PATH ARGV0 [ARG...]: executes PATH (with ARGV0 and the ARGs as its
// arguments) so that it, and everything it starts, can change no file but beneath DIR:
// pthread_grade runs every learner program, and the tools that run one, through it.
//
// - With the kernel's Landlock (ABI 1 and later), writing, truncating, making, removing and
//   renaming files are allowed beneath DIR and in /dev/shm, and writing to an existing file
//   under /dev (a terminal, /dev/null); nowhere else. Reading is not limited: a learner's
//   program reads what any program of the user may.
// - TMPDIR is DIR, so that the tools' private directories are made there.
// - Files it writes are at most 1 GiB (RLIMIT_FSIZE), and it leaves no core file.
// - For a user other than root, it and what it starts may make at most kMoreProcesses processes
//   beyond those the user has (RLIMIT_NPROC), so a fork bomb stops there. Linux never applies
//   that limit to root, whose fork bombs only the shepherd's time limit ends.
// - On a kernel without Landlock it runs the program with the rest only; `--probe` says which:
//   "landlock N" (the ABI) or "no landlock: WHY" on standard output, exit status 0.
// Exit status 125 when it cannot set itself up or execute PATH (then it says why on standard
// error); otherwise the program's own, for it becomes the program. No C++ library.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Newer than some kernels' headers; the kernel says by its ABI whether it knows them.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace {

constexpr int kSetupFailed = 125;
constexpr rlim_t kMaxFileBytes = rlim_t{1} << 30;
constexpr rlim_t kMoreProcesses = 512;

// The processes (threads count too) of the real user now, from /proc.
rlim_t user_processes(uid_t uid) {
  rlim_t count = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  while (const dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    char path[300];
    snprintf(path, sizeof path, "/proc/%s/task", entry->d_name);
    struct stat st {};
    if (stat(path, &st) != 0 || st.st_uid != uid) continue;
    count += st.st_nlink > 2 ? static_cast<rlim_t>(st.st_nlink - 2) : 1;
  }
  closedir(proc);
  return count;
}

// Bounds the processes a non-root user's program may make; false on a failure.
bool bound_processes() {
  const uid_t uid = getuid();
  if (uid == 0) return true;
  rlimit current{};
  if (getrlimit(RLIMIT_NPROC, &current) != 0) return false;
  const rlim_t wanted = user_processes(uid) + kMoreProcesses;
  if (current.rlim_cur != RLIM_INFINITY && current.rlim_cur <= wanted) return true;
  const rlimit bounded{wanted, current.rlim_max};
  return setrlimit(RLIMIT_NPROC, &bounded) == 0;
}

long landlock_abi() {
  return syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
}

unsigned long long handled_rights(long abi) {
  unsigned long long rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                              LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                              LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                              LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                              LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  return rights;
}

// Allows `rights` beneath `path`; a path that is not there is passed over.
bool allow(int ruleset, const char* path, unsigned long long rights) {
  const int fd = open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  landlock_path_beneath_attr rule{};
  rule.allowed_access = rights;
  rule.parent_fd = fd;
  const long added = syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
  close(fd);
  return added == 0;
}

// 0 when confined, 1 when the kernel has no Landlock, -1 on a failure (errno set).
int confine(const char* dir) {
  const long abi = landlock_abi();
  if (abi < 1) return errno == ENOSYS || errno == EOPNOTSUPP ? 1 : -1;
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = handled_rights(abi);
  const int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
  if (ruleset < 0) return -1;
  unsigned long long device_rights = LANDLOCK_ACCESS_FS_WRITE_FILE;
  if (abi >= 3) device_rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  const bool ok = allow(ruleset, dir, attr.handled_access_fs) &&
                  allow(ruleset, "/dev/shm", attr.handled_access_fs) &&
                  allow(ruleset, "/dev", device_rights);
  if (!ok || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) {
    close(ruleset);
    return -1;
  }
  close(ruleset);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--probe") == 0) {
    const long abi = landlock_abi();
    if (abi >= 1) {
      printf("landlock %ld\n", abi);
    } else {
      printf("no landlock: %s\n", strerror(errno));
    }
    return 0;
  }
  if (argc < 4) {
    fputs("usage: pthread_grade_jail DIR PATH ARGV0 [ARG...] | --probe\n", stderr);
    return kSetupFailed;
  }
  const char* dir = argv[1];
  const rlimit files{kMaxFileBytes, kMaxFileBytes};
  const rlimit no_core{0, 0};
  if (setrlimit(RLIMIT_FSIZE, &files) != 0 || setrlimit(RLIMIT_CORE, &no_core) != 0 ||
      !bound_processes() || setenv("TMPDIR", dir, 1) != 0 || confine(dir) < 0) {
    fprintf(stderr, "pthread_grade_jail: %s: %s\n", dir, strerror(errno));
    return kSetupFailed;
  }
  execv(argv[2], argv + 3);
  fprintf(stderr, "pthread_grade_jail: %s: %s\n", argv[2], strerror(errno));
  return kSetupFailed;
}
