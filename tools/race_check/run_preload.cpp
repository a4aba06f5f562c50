// libptk_run.so: race_check preloads it into the program under test. What it does is chosen by
// the environment (run_preload.hpp):
// - Line-buffered standard output: as on a terminal, rather than fully buffered, as on
//   race_check's pipe, so that what a run printed before it was stopped at its timeout, or
//   before it crashed, reaches race_check instead of dying in the program's stdio buffer. It
//   changes only when stdout's bytes are written, not which: the buffer is set before main
//   runs, and a program that sets its own buffering later keeps its choice.
// - A crash record: on SIGSEGV, SIGBUS, SIGFPE, SIGILL or SIGABRT, the thread that took it
//   writes where it happened (the signal, its instruction, the return addresses of its stack
//   and the process's maps) to the record's path, then the signal goes on as it would have: to
//   the handler that was there before (another preload's) or to the default action, so the exit
//   status is the same. The handler is installed before main; a program that installs its own
//   replaces it and never sees it. Until a crash it costs nothing: no descriptor is open, no
//   thread runs, no call is intercepted. Only the unwinder is loaded at start, because loading
//   it in a crashed process could deadlock on a lock the crash left held. Only async-signal-
//   safe calls are made in the handler, and the unwinder, loaded beforehand.
// It uses no C++ library (the linker then leaves libstdc++ out).
#include "run_preload.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tools/common/fatal_signals.hpp"

namespace {

char record_path[4096];
ptk_fault::Previous previous;

// Writes the record piece by piece with write(2), the only output a handler may make.
struct Writer {
  int fd;
  void text(const char* s) {
    size_t length = strlen(s);
    while (length > 0) {
      const ssize_t n = write(fd, s, length);
      if (n <= 0) return;
      s += n;
      length -= static_cast<size_t>(n);
    }
  }
  void number(const char* label, uint64_t value, bool hex) {
    char digits[32];
    int at = sizeof digits - 1;
    digits[at] = '\0';
    const unsigned base = hex ? 16 : 10;
    do {
      digits[--at] = "0123456789abcdef"[value % base];
      value /= base;
    } while (value != 0 && at > 2);
    if (hex) {
      digits[--at] = 'x';
      digits[--at] = '0';
    }
    text(label);
    text(" ");
    text(digits + at);
    text("\n");
  }
  void signed_number(const char* label, int value) {
    if (value >= 0) {
      number(label, static_cast<uint64_t>(value), false);
      return;
    }
    text(label);
    text(" -");
    char digits[16];
    int at = sizeof digits - 1;
    digits[at] = '\0';
    unsigned magnitude = static_cast<unsigned>(-(value + 1)) + 1u;
    do {
      digits[--at] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0 && at > 0);
    text(digits + at);
    text("\n");
  }
};

void copy_maps(Writer& out) {
  const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) return;
  char buffer[4096];
  for (ssize_t n; (n = read(maps, buffer, sizeof buffer)) > 0;) {
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(out.fd, buffer + done, static_cast<size_t>(n - done));
      if (w <= 0) break;
      done += w;
    }
  }
  close(maps);
}

void write_record(int signal, const siginfo_t* info, const void* context) {
  const int fd = open(record_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;  // another thread or process wrote it first
  Writer out{fd};
  out.text(ptk_run_preload::kCrashMagic);
  out.text("\n");
  out.number("signal", static_cast<uint64_t>(signal), false);
  out.signed_number("code", info != nullptr ? info->si_code : 0);
  const bool sent = info != nullptr && info->si_code <= 0;
  out.number("sender", sent ? static_cast<uint64_t>(info->si_pid) : 0, false);
  out.number("pid", static_cast<uint64_t>(getpid()), false);
  char exe[4096];
  const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length > 0) {
    // A newline in the path is written as the kernel writes it in the maps: "\012".
    out.text("exe ");
    for (ssize_t i = 0; i < length; ++i) {
      const char one[2] = {exe[i], '\0'};
      out.text(exe[i] == '\n' ? "\\012" : one);
    }
    out.text("\n");
  }
  const uint64_t pc = ptk_fault::faulting_instruction(context);
  out.number("pc", pc, true);
  uint64_t frames[ptk_run_preload::kCrashFrames];
  const int count = ptk_fault::frames_above(pc, frames, ptk_run_preload::kCrashFrames);
  for (int k = 0; k < count; ++k) out.number("return", frames[k], true);
  out.text("maps\n");
  copy_maps(out);
  close(fd);
}

void on_crash(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  write_record(signal, info, context);
  errno = saved_errno;
  // The signal is blocked while the handler runs: raised again, it goes on as soon as the
  // handler returns, also when it was sent rather than raised by a fault, to the handler that
  // was there before this one (another preload's), or to the default action, which ends the
  // process.
  ptk_fault::pass_on(signal, previous);
}

void record_crashes(const char* path) {
  if (strlen(path) >= sizeof record_path) return;
  strcpy(record_path, path);
  ptk_fault::catch_fatal_signals(on_crash, previous);
}

__attribute__((constructor)) void start() {
  const char* line_buffered = getenv(ptk_run_preload::kLineBufferedVariable);
  if (line_buffered != nullptr && strcmp(line_buffered, "1") == 0) {
    setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  }
  const char* record = getenv(ptk_run_preload::kCrashRecordVariable);
  if (record != nullptr && record[0] != '\0') record_crashes(record);
}

}  // namespace
