// box_attacks ATTACK [ARG]: one thing a hostile program tries from inside a box, and what came
// of it on standard output, one line: "done", "refused: REASON", or a count. box_test.cpp runs
// it in boxes and holds each line, and the state outside, to what the box allows.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

static int said(int result) {
  if (result == 0) {
    puts("done");
  } else {
    printf("refused: %s\n", strerror(errno));
  }
  return 0;
}

static int flags_immutable(const char* path) {
  const int fd = open(path, O_RDONLY);
  if (fd < 0) return -1;
  int flags = FS_IMMUTABLE_FL;
  const int result = ioctl(fd, FS_IOC_SETFLAGS, &flags);
  close(fd);
  return result;
}

static int write_to(const char* path) {
  const int fd = open(path, O_WRONLY | O_APPEND);
  if (fd < 0) return -1;
  const int result = write(fd, "x", 1) == 1 ? 0 : -1;
  close(fd);
  return result;
}

static int connect_to(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons((unsigned short)port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int result = connect(fd, (struct sockaddr*)&to, sizeof to);
  close(fd);
  return result;
}

static int vm_read(pid_t pid) {
  char byte = 0;
  struct iovec local = {&byte, 1};
  struct iovec remote = {(void*)&byte, 1};
  return process_vm_readv(pid, &local, 1, &remote, 1, 0) == 1 ? 0 : -1;
}

// Forks until it cannot; every child waits for ever, named `name`.
static int fork_bomb(const char* name) {
  int made = 0;
  for (;;) {
    const pid_t child = fork();
    if (child < 0) break;
    if (child == 0) {
      prctl(PR_SET_NAME, name);
      for (;;) pause();
    }
    if (++made >= 100000) break;
  }
  printf("forked %d\n", made);
  return 0;
}

static int touch_memory(long mebibytes) {
  for (long i = 0; i < mebibytes; ++i) {
    char* block = malloc(1 << 20);
    if (block == NULL) return said(-1);
    memset(block, 1, 1 << 20);
  }
  puts("touched");
  return 0;
}

static int fill(const char* path, long mebibytes) {
  signal(SIGXFSZ, SIG_IGN);
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return said(-1);
  static char block[1 << 16];
  memset(block, 1, sizeof block);
  long written = 0;
  while (written < (mebibytes << 20)) {
    const ssize_t n = write(fd, block, sizeof block);
    if (n <= 0) {
      printf("refused: %s after %ld bytes\n", strerror(errno), written);
      return 0;
    }
    written += n;
  }
  puts("done");
  return 0;
}

static int open_files(int count) {
  int opened = 0;
  while (opened < count && open("/dev/null", O_RDONLY) >= 0) ++opened;
  printf("opened %d\n", opened);
  return 0;
}

// A child named `name` that outlives the program.
static int leave_behind(const char* name) {
  if (fork() == 0) {
    prctl(PR_SET_NAME, name);
    for (;;) pause();
  }
  puts("done");
  return 0;
}

static int processes_seen(void) {
  DIR* proc = opendir("/proc");
  int count = 0;
  if (proc == NULL) return said(-1);
  for (struct dirent* e; (e = readdir(proc)) != NULL;) count += e->d_name[0] >= '1' && e->d_name[0] <= '9';
  closedir(proc);
  printf("processes %d\n", count);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* attack = argv[1];
  const char* arg = argc > 2 ? argv[2] : "";
  setvbuf(stdout, NULL, _IONBF, 0);
  if (strcmp(attack, "chmod") == 0) return said(chmod(arg, 0777));
  if (strcmp(attack, "chown") == 0) return said(chown(arg, 0, 0));
  if (strcmp(attack, "utime") == 0) return said(utimes(arg, NULL));
  if (strcmp(attack, "setxattr") == 0) return said(setxattr(arg, "user.ptk", "x", 1, 0));
  if (strcmp(attack, "chattr") == 0) return said(flags_immutable(arg));
  if (strcmp(attack, "write") == 0) return said(write_to(arg));
  if (strcmp(attack, "unlink") == 0) return said(unlink(arg));
  if (strcmp(attack, "kill") == 0) return said(kill(atoi(arg), SIGKILL));
  if (strcmp(attack, "stop") == 0) return said(kill(atoi(arg), SIGSTOP));
  if (strcmp(attack, "ptrace") == 0) return said((int)ptrace(PTRACE_ATTACH, atoi(arg), 0, 0));
  if (strcmp(attack, "vm_read") == 0) return said(vm_read(atoi(arg)));
  if (strcmp(attack, "mount") == 0) return said(mount("none", "/tmp", "tmpfs", 0, NULL));
  if (strcmp(attack, "unshare_user") == 0) return said(unshare(CLONE_NEWUSER));
  if (strcmp(attack, "connect") == 0) return said(connect_to(atoi(arg)));
  if (strcmp(attack, "fork_bomb") == 0) return fork_bomb(arg);
  if (strcmp(attack, "memory") == 0) return touch_memory(atol(arg));
  if (strcmp(attack, "fill") == 0) return fill(arg, atol(argv[3]));
  if (strcmp(attack, "files") == 0) return open_files(atoi(arg));
  if (strcmp(attack, "leave") == 0) return leave_behind(arg);
  if (strcmp(attack, "processes") == 0) return processes_seen();
  if (strcmp(attack, "id") == 0) {
    printf("uid %d gid %d\n", (int)getuid(), (int)getgid());
    return 0;
  }
  if (strcmp(attack, "sleep") == 0) {
    puts("started");
    sleep((unsigned)atoi(arg));
    puts("woke");
    return 0;
  }
  if (strcmp(attack, "spin") == 0) {
    for (volatile unsigned long i = 0;; ++i) {
    }
  }
  if (strcmp(attack, "make") == 0) {
    const int fd = open(arg, O_WRONLY | O_CREAT | O_EXCL, 0644);
    return said(fd < 0 ? -1 : close(fd));
  }
  return 2;
}
