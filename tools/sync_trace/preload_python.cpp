#include "preload_python.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstring>

#include "preload_events.hpp"
#include "preload_process.hpp"
#include "preload_sys.hpp"
#include "preload_thread.hpp"

namespace ptk_preload::python {
namespace {

using sync_trace::EventType;

// CPython 3.11's layouts on x86-64 (Include/cpython/pystate.h, Include/internal/pycore_frame.h,
// Include/cpython/code.h, Include/cpython/unicodeobject.h).
constexpr uint64_t kThreadCFrame = 56;       // PyThreadState.cframe
constexpr uint64_t kCFrameCurrent = 8;       // _PyCFrame.current_frame
constexpr uint64_t kFrameCode = 32;          // _PyInterpreterFrame.f_code
constexpr uint64_t kFramePrevious = 48;      // .previous
constexpr uint64_t kFrameInstruction = 56;   // .prev_instr
constexpr std::size_t kFrameRead = 64;       // what of a frame is read
constexpr uint64_t kObjectType = 8;          // PyObject.ob_type
constexpr uint64_t kCodeFirstLine = 72;      // PyCodeObject.co_firstlineno
constexpr uint64_t kCodeFileName = 112;      // .co_filename
constexpr uint64_t kCodeQualName = 128;      // .co_qualname
constexpr uint64_t kCodeInstructions = 184;  // .co_code_adaptive
constexpr std::size_t kCodeRead = 136;       // what of a code object is read
constexpr uint64_t kStringLength = 16;       // PyASCIIObject.length
constexpr uint64_t kStringState = 32;        // .state
constexpr uint64_t kAsciiData = 48;          // sizeof(PyASCIIObject): a compact ASCII's text
constexpr uint32_t kCompactAscii = 0x60;     // state: compact | ascii
constexpr int kMaxFrames = 128;

struct Interpreter {
  int (*initialized)() = nullptr;
  void* (*thread_state)() = nullptr;
  int (*line_of)(void*, int) = nullptr;
  uint64_t code_type = 0;
  uint64_t string_type = 0;
};

enum : int { kUnknown, kYes, kNo };
std::atomic<int> detected{kUnknown};
Interpreter interpreter;

template <typename Fn>
Fn symbol(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
}

const char* (*version)() = nullptr;

// Whether this process is CPython 3.11, decided once, from what find_interpreter found.
bool is_python() {
  const int known = detected.load(std::memory_order_acquire);
  if (known != kUnknown) return known == kYes;
  const bool usable = version != nullptr && interpreter.initialized != nullptr &&
                      interpreter.thread_state != nullptr && interpreter.line_of != nullptr &&
                      interpreter.code_type != 0 && interpreter.string_type != 0 &&
                      std::strncmp(version(), "3.11.", 5) == 0;
  // Several threads may decide at once; they decide the same.
  detected.store(usable ? kYes : kNo, std::memory_order_release);
  return usable;
}

template <typename T>
bool read_value(uint64_t address, T& value) {
  return address != 0 && sys::read_own_memory(&value, address, sizeof value);
}

uint64_t word_at(const unsigned char* bytes, uint64_t offset) {
  uint64_t word = 0;
  std::memcpy(&word, bytes + offset, sizeof word);
  return word;
}

// A compact ASCII string's text, at most `room` bytes of it; false when it is no such string.
bool read_ascii(uint64_t string, char* out, std::size_t room, std::size_t& length) {
  unsigned char head[kAsciiData];
  if (!sys::read_own_memory(head, string, sizeof head) ||
      word_at(head, kObjectType) != interpreter.string_type) {
    return false;
  }
  uint32_t state = 0;
  std::memcpy(&state, head + kStringState, sizeof state);
  if ((state & kCompactAscii) != kCompactAscii) return false;
  length = static_cast<std::size_t>(word_at(head, kStringLength));
  if (length > room) length = room;
  return length == 0 || sys::read_own_memory(out, string + kAsciiData, length);
}

struct Code {
  uint64_t address = 0;
  unsigned char bytes[kCodeRead] = {};
  bool library = false;
};

// A code object, checked to be one.
bool read_code(uint64_t address, Code& code) {
  code.address = address;
  return sys::read_own_memory(code.bytes, address, sizeof code.bytes) &&
         word_at(code.bytes, kObjectType) == interpreter.code_type;
}

// The interpreter's library and installed packages, and frozen modules, are not the program's.
bool library_path(const char* path, std::size_t length) {
  const char* const marks[] = {"/lib/python3.", "<frozen "};
  for (const char* mark : marks) {
    const std::size_t n = std::strlen(mark);
    for (std::size_t i = 0; i + n <= length; ++i) {
      if (std::memcmp(path + i, mark, n) == 0) return true;
    }
  }
  return false;
}

// Describes a code object the thread has not described yet: its kind, and "FILE\0QUALNAME" in
// python_code records. Whether it is the library's.
bool describe(Code& code) {
  for (int i = 0; i < ThreadLocal::kPythonCodes; ++i) {
    if (self.python_code[i] == code.address) return code.library = self.python_library[i];
  }
  constexpr std::size_t kText = 32 * sync_trace::kPythonCodeParts;
  char path[256];
  std::size_t path_length = 0;
  char text[kText] = {};
  std::size_t used = 0;
  if (read_ascii(word_at(code.bytes, kCodeFileName), path, sizeof path, path_length)) {
    code.library = library_path(path, path_length);
    std::size_t base = path_length;
    while (base > 0 && path[base - 1] != '/') --base;
    used = path_length - base < kText - 2 ? path_length - base : kText - 2;
    std::memcpy(text, path + base, used);
  }
  text[used++] = '\0';
  std::size_t name_length = 0;
  if (read_ascii(word_at(code.bytes, kCodeQualName), text + used, kText - used - 1, name_length))
    used += name_length;
  int32_t first_line = 0;
  std::memcpy(&first_line, code.bytes + kCodeFirstLine, sizeof first_line);
  const uint64_t parts = (used + 31) / 32;
  for (uint64_t part = 0; part < parts; ++part) {
    uint64_t words[4] = {};
    std::memcpy(words, text + part * 32, 32);
    record_words(EventType::python_code, code.address,
                 static_cast<uint64_t>(static_cast<uint32_t>(first_line)) |
                     (code.library ? sync_trace::kPythonLibrary : 0),
                 part | parts << 8, words);
  }
  const uint32_t slot = self.python_next++ % ThreadLocal::kPythonCodes;
  self.python_code[slot] = code.address;
  self.python_library[slot] = code.library;
  return code.library;
}

// The line a frame is at, as the interpreter reckons it.
int line_of(const Code& code, uint64_t instruction) {
  const uint64_t first = code.address + kCodeInstructions;
  if (instruction < first) return 0;  // not started yet
  return interpreter.line_of(reinterpret_cast<void*>(code.address),
                             static_cast<int>(instruction - first));
}

}  // namespace

void find_interpreter() {
  version = symbol<const char* (*)()>("Py_GetVersion");
  interpreter.initialized = symbol<int (*)()>("Py_IsInitialized");
  interpreter.thread_state = symbol<void* (*)()>("PyGILState_GetThisThreadState");
  interpreter.line_of = symbol<int (*)(void*, int)>("PyCode_Addr2Line");
  interpreter.code_type = reinterpret_cast<uint64_t>(dlsym(RTLD_DEFAULT, "PyCode_Type"));
  interpreter.string_type = reinterpret_cast<uint64_t>(dlsym(RTLD_DEFAULT, "PyUnicode_Type"));
}

void note_site() {
  if (!is_python() || interpreter.initialized() == 0) return;
  const uint64_t state = reinterpret_cast<uint64_t>(interpreter.thread_state());
  uint64_t cframe = 0;
  uint64_t frame = 0;
  if (state == 0 || !read_value(state + kThreadCFrame, cframe) ||
      !read_value(cframe + kCFrameCurrent, frame)) {
    return;
  }
  Code own, api, root, innermost;
  int own_line = 0, innermost_line = 0;
  for (int depth = 0; frame != 0 && depth < kMaxFrames; ++depth) {
    unsigned char bytes[kFrameRead];
    if (!sys::read_own_memory(bytes, frame, sizeof bytes)) return;
    Code code;
    if (!read_code(word_at(bytes, kFrameCode), code)) return;
    const int line = line_of(code, word_at(bytes, kFrameInstruction));
    frame = word_at(bytes, kFramePrevious);
    if (line == 0) continue;  // a frame that has not begun
    const bool library = describe(code);
    if (innermost.address == 0) {
      innermost = code;
      innermost_line = line;
    }
    if (library) {
      if (own.address == 0) api = code;  // the library call nearest the program's code
      continue;
    }
    if (own.address == 0) {
      own = code;
      own_line = line;
    }
    root = code;
  }
  const bool has_own = own.address != 0;
  if (!has_own && innermost.address == 0) return;
  uint64_t words[4] = {root.address, 0, 0, 0};
  record_words(EventType::python_site, has_own ? own.address : innermost.address,
               static_cast<uint64_t>(static_cast<uint32_t>(has_own ? own_line : innermost_line)),
               has_own ? api.address : 0, words);
}

}  // namespace ptk_preload::python
