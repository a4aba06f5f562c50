// The Python sites of a CPython program's trace (preload_python.hpp): each thread's
// python_code records make a table of the image's code objects, and each python_site stands for
// the call site of the thread's next call: that call's site becomes a Python site key
// (trace_model.hpp), named "threads.py:18 (consumer) in Queue.get". A python_site after a
// thread's last record is the site of its call in progress. A thread's first python_site with
// an outermost function of the program's own gives it its python_root.
#ifndef PTHREAD_KIT_SYNC_TRACE_PYTHON_SITES_HPP
#define PTHREAD_KIT_SYNC_TRACE_PYTHON_SITES_HPP

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "trace_model.hpp"

namespace sync_trace {

// Rewrites the call sites of one image's events as they are read, each thread's in its order
// (its python_code records come before the python_site that uses them), and names the Python
// sites in trace.site_names. The image's threads are trace.threads from `first_thread` on.
class PythonSiteReader {
 public:
  PythonSiteReader(Trace& trace, std::size_t image, std::size_t first_thread, std::size_t threads);
  ~PythonSiteReader();
  PythonSiteReader(const PythonSiteReader&) = delete;
  PythonSiteReader& operator=(const PythonSiteReader&) = delete;
  // Thread `index` of the image recorded `e` (changed in place: its call site). An image that
  // never recorded Python's frames costs a test per event.
  void pass(Event& e, std::size_t index) {
    if (!seen_python_ && e.type != EventType::python_code && e.type != EventType::python_site)
      return;
    seen_python_ = true;
    pass_python(e, index);
  }
  // After the image's last event: a site still waiting is the call in progress.
  void finish();

 private:
  struct Codes;
  void pass_python(Event& e, std::size_t index);
  bool seen_python_ = false;  // a python_code or python_site record came
  Trace& trace_;
  std::size_t image_;
  std::size_t first_thread_;
  std::vector<uint64_t> pending_;  // by thread: a Python site key waiting for its call, 0 none
  std::unique_ptr<Codes> codes_;
};

// "threads.py:18 (consumer) in Queue.get", or with `short_form` "threads.py:18".
std::string python_site_text(const PythonSite& site, bool short_form = false);

}  // namespace sync_trace

#endif
